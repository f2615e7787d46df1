// Builds a UI pack from a folder: every non-empty file below it, named by its path below
// the folder with a leading "/".
//
//   qelt_pack [addpathx] <pack file> <folder>
//
// With "addpathx" the files are stored compressed, except .png and .jpg. The builder's
// lines (each file added, each compressed piece, each file refused) go to standard
// output. Exits 0 when every file went in, 1 when one was refused, 2 on a usage error or
// when the pack or the folder cannot be used.
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "storage/files/yq_file_pack.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool compress = false;
  if (!args.empty() && args[0] == "addpathx") {
    compress = true;
    args.erase(args.begin());
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: qelt_pack [addpathx] <pack file> <folder>\n");
    return 2;
  }
  struct stat st;
  if (::stat(args[1].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "qelt_pack: %s is not a folder\n", args[1].c_str());
    return 2;
  }
  try {
    // Arguments are the system's own bytes.
    qelt::TYQ_File_Pack pack(qelt::ByteString(args[0], qelt::CP_UTF8), 1);
    pack.addpathx = compress;
    pack.add_Path(qelt::ByteString(args[1], qelt::CP_UTF8), qelt::ByteString());
    pack.flush();
    std::printf("%d files packed into %s\n", pack.file_count(), args[0].c_str());
    return pack.refused_count() == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qelt_pack: %s: %s\n", args[0].c_str(), e.what());
    return 2;
  }
}
