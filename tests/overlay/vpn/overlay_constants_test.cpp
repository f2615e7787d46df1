#include "overlay/vpn/overlay_constants.h"

#include <gtest/gtest.h>

#include "overlay/overlay_test_constants.h"
#include "support/temp_tree.h"

namespace qelt {
namespace overlay_constants_test {

using overlay_test_support::ScopedTestOverlay;

TEST(OverlayConstants, SettingsFileReplacesTheKeysItReadsAndKeepsTheRest) {
  ScopedTestOverlay scope;  // puts the built-in values back at the end
  set_overlay_constants(overlay_default_constants());
  const TOverlay_Constants before = overlay_constants();
  testing::TempDir dir;
  testing::write_file(dir / "o.ini",
                      "[net]\nfixed_key=1\n"
                      "[overlay]\n"
                      "header_mask=1,2,3,4,5,6,7,8,9,a,b,FF\n"
                      "cipher_t1=0x10,20,30,40,50,60,70,FFFFFFFF\n"
                      "cipher_t2=1,2,3\n"                   // too short: kept
                      "fixed_key=100000000\n"               // wider than 32 bits: kept
                      "hello_check= 0xCAFEBABE \n");
  ASSERT_TRUE(load_overlay_constants(ByteString(dir / "o.ini")));
  const TOverlay_Constants& c = overlay_constants();
  EXPECT_EQ(c.header_mask, (std::array<uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255}));
  EXPECT_EQ(c.cipher_t1, (std::array<uint32_t, 8>{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xFFFFFFFFu}));
  EXPECT_EQ(c.cipher_t2, before.cipher_t2);
  EXPECT_EQ(c.fixed_key, before.fixed_key);
  EXPECT_EQ(c.hello_check, 0xCAFEBABEu);

  // A reference taken before a replacement still reads the set it was taken from.
  set_overlay_constants(overlay_default_constants());
  EXPECT_EQ(c.hello_check, 0xCAFEBABEu);
  EXPECT_EQ(overlay_constants().hello_check, before.hello_check);
  EXPECT_FALSE(load_overlay_constants(ByteString(dir / "missing.ini")));
  // A header mask byte above FF is refused as a whole list.
  testing::write_file(dir / "p.ini", "[overlay]\nheader_mask=1,2,3,4,5,6,7,8,9,a,b,100\n");
  ASSERT_TRUE(load_overlay_constants(ByteString(dir / "p.ini")));
  EXPECT_EQ(overlay_constants().header_mask, before.header_mask);
}

}  // namespace overlay_constants_test
}  // namespace qelt
