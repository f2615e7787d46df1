#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/vpn/qj_common.h"
#include "support/temp_tree.h"

namespace qelt {
namespace qj_common_groups_test {

uint32_t ip(const char* text) { return TYQ_Socket_Funcs::IP_StrToint(text); }

TEST(QJGroups, SubnetTestEdges) {
  struct Case {
    const char *a, *mask, *x;
    bool holds;
  } cases[] = {
      {"10.0.0.1", "255.255.255.0", "10.0.0.200", true},
      {"10.0.0.1", "255.255.255.0", "10.0.1.200", false},
      {"10.0.0.1", "0.0.0.0", "10.0.0.2", false},          // mask 0 holds nothing
      {"10.0.0.1", "255.255.255.0", "0.0.0.0", false},
      {"10.0.0.1", "255.255.255.0", "255.255.255.255", false},
      {"10.0.0.1", "255.0.0.0", "10.255.255.255", true},   // the subnet's own broadcast
      {"10.0.0.1", "255.255.255.255", "10.0.0.1", true},
      {"10.0.0.1", "255.255.255.255", "10.0.0.2", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qj_subnet_holds(ip(c.a), ip(c.mask), ip(c.x)), c.holds) << c.a << " " << c.mask << " " << c.x;
}

const char* kTwo =
    R"({"code":0,"vpn_list":[)"
    R"({"vpn_id":5,"vpn_name":"office","vpn_pass":"p5","vpn_mode":1,"nc_ip":"10.0.0.1","nc_mask":"255.255.255.0","auto_route":1},)"
    R"({"vpn_id":7,"vpn_name":"home","vpn_mode":10,"nc_ip":"10.7.0.2","nc_mask":"255.255.0.0"}]})";

TEST(QJGroups, SetParamLoadsAndChoosesMain) {
  TQJ_IP_Bind_group_list list;
  list.set_param(kTwo);
  ASSERT_EQ(list.Count(), 2);
  const auto g5 = list.group_snapshot(5);
  ASSERT_TRUE(g5);
  EXPECT_EQ(g5->group_name.str(), "office");
  EXPECT_EQ(g5->group_key, group_key_of("office"));
  EXPECT_EQ(g5->access_pass.str(), "p5");
  EXPECT_EQ(g5->nc_ip, ip("10.0.0.1"));
  EXPECT_EQ(g5->nc_ip_str.str(), "10.0.0.1");
  EXPECT_EQ(g5->nc_mask, ip("255.255.255.0"));
  EXPECT_TRUE(g5->auto_route && g5->enabled);
  EXPECT_FALSE(g5->vpn_x_vpn_mode || g5->is_port_splited);
  // Only the second has mode 10: it is the main group.
  ASSERT_TRUE(list.Main_snapshot());
  EXPECT_EQ(list.Main_snapshot()->group_id, 7u);

  // A list without group 7: it is kept, disabled; Main falls to the first enabled group.
  list.set_param(R"({"vpn_list":[{"vpn_id":5,"vpn_name":"office","nc_ip":"10.0.0.1","nc_mask":"255.255.255.0"},)"
                 R"({"vpn_id":0,"vpn_name":"ignored"}]})");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_FALSE(list.group_snapshot(7)->enabled);
  EXPECT_TRUE(list.group_snapshot(5)->enabled);
  EXPECT_FALSE(list.is_group_inside(0));
  EXPECT_EQ(list.Main_snapshot()->group_id, 5u);
  EXPECT_TRUE(list.is_local_ip(ip("10.0.0.9")));
  EXPECT_FALSE(list.is_local_ip(ip("10.7.0.9")));  // group 7 is disabled

  for (const char* empty : {R"({"vpn_list":[]})", R"({"vpn_list":null})", R"({"code":1})", R"({"vpn_list":"[]"})"}) {
    list.set_param(kTwo);
    ASSERT_EQ(list.Count(), 2);
    list.set_param(empty);
    EXPECT_EQ(list.Count(), 0) << empty;
    EXPECT_FALSE(list.Main()) << empty;
  }
}

TEST(QJGroups, SetParamGroupListAndMainGroup) {
  TQJ_IP_Bind_group_list list;
  list.set_main_group(3, "solo");
  ASSERT_TRUE(list.Main_snapshot());
  EXPECT_EQ(list.Main_snapshot()->group_id, 3u);
  EXPECT_EQ(list.Main_snapshot()->nc_ip_str.str(), "169.254.1.1");
  EXPECT_EQ(list.Main_snapshot()->nc_mask_str.str(), "255.255.255.0");
  EXPECT_EQ(list.Main_snapshot()->group_key, group_key_of("solo"));
  list.set_main_group(4, "other");  // only into an empty list
  EXPECT_FALSE(list.is_group_inside(4));

  list.set_param_group_list(R"([{"vpn_id":8,"vpn_name":"b","vpn_mode":10,"nc_ip":"10.8.0.1","nc_mask":"255.255.255.0"}])");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_TRUE(list.group_snapshot(3)->enabled);  // the others stay in force
  EXPECT_EQ(list.Main_snapshot()->group_id, 3u);  // and Main is not chosen again
  list.set_param_group_list("null");
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(list.Main());
}

TEST(QJGroups, DestinationLists) {
  TQJ_IP_Bind_group_list list;
  list.set_param(R"({"vpn_list":[)"
                 R"({"vpn_id":1,"vpn_name":"a","vpn_mode":11,"nc_ip":"10.0.0.1","nc_mask":"255.255.255.0","ips":["10.0.0.5","10.0.1.5"]},)"
                 R"({"vpn_id":2,"vpn_name":"b","vpn_mode":12,"nc_ip":"10.0.0.1","nc_mask":"255.255.255.0","ips":"10.0.0.5|10.0.0.6"},)"
                 R"({"vpn_id":3,"vpn_name":"c","vpn_mode":1,"nc_ip":"10.0.0.1","nc_mask":"255.255.255.0","ips":"10.0.0.5"}]})");
  EXPECT_EQ(list.group_snapshot(1)->lan_dest_ips, (std::vector<uint32_t>{ip("10.0.0.5")}));
  EXPECT_EQ(list.group_snapshot(2)->lan_dest_ips, (std::vector<uint32_t>{ip("10.0.0.5"), ip("10.0.0.6")}));
  EXPECT_TRUE(list.group_snapshot(3)->lan_dest_ips.empty());  // neither mode asks for a list
  EXPECT_TRUE(list.group_snapshot(1)->vpn_x_vpn_mode);

  list.vpn_dest_ips_add(1, "[\"10.0.0.5\",\"10.0.0.7\"], 10.0.0.8 ,,");  // 10.0.0.5 not twice
  EXPECT_EQ(list.group_snapshot(1)->lan_dest_ips,
            (std::vector<uint32_t>{ip("10.0.0.5"), ip("10.0.0.7")}));  // " 10.0.0.8 " is no address
  list.vpn_dest_ips_del(1, "10.0.0.5|10.0.1.7");
  EXPECT_EQ(list.group_snapshot(1)->lan_dest_ips, (std::vector<uint32_t>{ip("10.0.0.7")}));
  list.reset_vpn_x_dest_ips(1, "10.0.0.9,10.9.9.9");
  EXPECT_EQ(list.group_snapshot(1)->lan_dest_ips, (std::vector<uint32_t>{ip("10.0.0.9")}));
  list.add_vpn_x_dest_ips(1, "10.0.0.10");
  EXPECT_EQ(list.group_snapshot(1)->lan_dest_ips.size(), 2u);
  list.vpn_dest_ips_add(99, "10.0.0.5");  // no such group: nothing happens
  EXPECT_FALSE(list.is_group_inside(99));
}

// Six groups over three subnets, with port splitting on three of them; the first split
// group comes before the whole groups of its subnet in list order.
const char* kRouting =
    R"({"vpn_list":[)"
    R"({"vpn_id":10,"vpn_name":"early","is_port_splited":1,"nc_ip":"10.0.0.3","nc_mask":"255.255.255.0","ips":"10.0.0.3"},)"
    R"({"vpn_id":11,"vpn_name":"x","vpn_mode":11,"nc_ip":"10.0.0.1","nc_mask":"255.255.255.0","ips":"10.0.0.5"},)"
    R"({"vpn_id":12,"vpn_name":"plain","vpn_mode":1,"nc_ip":"10.0.0.2","nc_mask":"255.255.255.0"},)"
    R"({"vpn_id":13,"vpn_name":"split","is_port_splited":1,"nc_ip":"10.1.0.1","nc_mask":"255.255.255.0","ips":"10.1.0.7"},)"
    R"({"vpn_id":14,"vpn_name":"server","is_port_splited":1,"nc_ip":"10.1.0.2","nc_mask":"255.255.255.0","ips":"10.1.0.2"},)"
    R"({"vpn_id":15,"vpn_name":"x2","vpn_mode":11,"nc_ip":"10.2.0.1","nc_mask":"255.255.255.0","ips":"10.2.0.5"}]})";

TEST(QJGroups, MatchLocalIpInTwoRounds) {
  TQJ_IP_Bind_group_list list;
  list.set_param(kRouting);
  EXPECT_FALSE(list.group_snapshot(13)->port_splite.is_svr_mode);
  EXPECT_TRUE(list.group_snapshot(14)->port_splite.is_svr_mode);  // its list holds its own address
  const auto id_of = [](const TQJ_Group_Ptr& g) { return g ? g->group_id : 0u; };
  struct Case {
    const char *s, *d;
    uint32_t want;
  } cases[] = {
      {"10.0.0.9", "10.0.0.5", 11},  // a listed destination of the first group
      {"10.0.0.9", "10.0.0.6", 12},  // not listed: the plain group
      {"10.0.0.9", "0.0.0.0", 11},   // no destination: any group of the subnet
      {"10.0.0.9", "10.0.0.3", 12},  // a whole group wins over an earlier split one
      {"10.1.0.9", "10.1.0.7", 13},  // second round: a listed destination
      {"10.1.0.9", "10.1.0.8", 14},  // second round: the server-mode group takes the rest
      {"10.2.0.9", "10.2.0.6", 0},   // the only group lists other destinations
      {"10.9.0.9", "10.0.0.5", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(id_of(list.Match_Local_IP(ip(c.s), ip(c.d))), c.want) << c.s << " " << c.d;

  EXPECT_EQ(id_of(list.Match_dest_ip(ip("10.1.0.7"))), 13u);
  EXPECT_EQ(id_of(list.Match_dest_ip(ip("10.0.0.2"))), 12u);  // a group's own address
  EXPECT_EQ(id_of(list.Match_dest_ip(ip("10.3.0.1"))), 0u);

  std::vector<uint32_t> walked;
  const auto note = [&walked](void* ctx, TQJ_IP_Bind_group& g) {
    walked.push_back(g.group_id);
    return ctx == nullptr;  // a context asks to stop after the first
  };
  // Every group of the subnet, split or not, in list order.
  EXPECT_EQ(list.match_local_ip_forEach(ip("10.0.0.9"), 0, nullptr, note), 3);
  EXPECT_EQ(walked, (std::vector<uint32_t>{10, 11, 12}));
  walked.clear();
  EXPECT_EQ(list.match_local_ip_forEach(ip("10.0.0.9"), ip("10.0.0.6"), nullptr, note), 2);
  EXPECT_EQ(walked, (std::vector<uint32_t>{10, 12}));
  int stop = 0;
  EXPECT_EQ(list.match_local_ip_forEach(ip("10.0.0.9"), 0, &stop, note), 1);
}

TEST(QJGroups, ArpAllowedUnderPortSplitting) {
  TQJ_IP_Bind_group_list list;
  list.set_param(kRouting);
  const TQJ_Group_Ptr split = list.Find_By_Group_id(13, false);
  const TQJ_Group_Ptr server = list.Find_By_Group_id(14, false);
  const TQJ_Group_Ptr plain = list.Find_By_Group_id(12, false);
  list.lock();
  EXPECT_TRUE(split->is_arp_allowed(ip("10.1.0.7")));
  EXPECT_FALSE(split->is_arp_allowed(ip("10.1.0.8")));
  EXPECT_TRUE(server->is_arp_allowed(ip("10.1.0.8")));
  EXPECT_TRUE(plain->is_arp_allowed(ip("10.0.0.77")));
  EXPECT_TRUE(split->is_have_lan_dest_ip("10.1.0.1"));
  EXPECT_FALSE(split->add_lan_dest_ip(0));
  EXPECT_FALSE(split->add_lan_dest_ip(ip("10.9.0.7")));
  EXPECT_FALSE(split->add_lan_dest_ip(ip("10.1.0.7")));
  EXPECT_TRUE(split->add_lan_dest_ip(ip("10.1.0.8")));
  list.unlock();
}

TEST(QJGroups, RemoveLocalIpsAndGroupTurns) {
  TQJ_IP_Bind_group_list list;
  EXPECT_EQ(list.get_random_group_id(), 0u);
  list.set_param(kTwo);
  EXPECT_EQ(list.remove_local_ips("10.0.0.1, 192.168.1.4,10.7.0.2 ,10.0.0.10").str(), "192.168.1.4,10.0.0.10,");
  EXPECT_EQ(list.remove_local_ips("10.0.0.1").str(), "");
  // The groups in list order, over and over; the turn counter restarts after 16,777,215.
  EXPECT_EQ(list.get_random_group_id(), 5u);
  EXPECT_EQ(list.get_random_group_id(), 7u);
  EXPECT_EQ(list.get_random_group_id(), 5u);
  list.RT.count_last_group_id_idx = 16'777'215;
  EXPECT_EQ(list.get_random_group_id(), 7u);  // 16,777,215 mod 2 = 1
  EXPECT_EQ(list.RT.count_last_group_id_idx, 0u);
  EXPECT_EQ(list.get_random_group_id(), 5u);
}

// Group lists as the service may write them, read by python3's json module and by us.
TEST(QJGroups, VpnListFixturesMatchPythonJson) {
  const std::vector<std::string> fixtures = {
      // compact
      R"({"vpn_list":[{"vpn_id":5,"vpn_name":"a","nc_ip":"10.0.0.1","nc_mask":"255.255.255.0"},{"vpn_id":6,"vpn_name":"b","vpn_mode":10,"nc_ip":"10.0.1.1","nc_mask":"255.255.255.0"}]})",
      // spaced, across lines
      "{ \"vpn_list\" : [\n  { \"vpn_id\" : 5 , \"vpn_name\" : \"a\" } ,\n  { \"vpn_id\" : 6, \"vpn_name\" : \"b b\" }\n ] }",
      // a name holding the bytes that once split an element, and a nested object
      R"({"vpn_list":[{"vpn_id":5,"vpn_name":"x},{\"vpn_id\":9,","extra":{"a":1},"vpn_pass":"q"},{"vpn_id":6,"vpn_name":"y"}]})",
      // "ips" as an array and as a text
      R"({"vpn_list":[{"vpn_id":5,"vpn_name":"a","vpn_mode":11,"nc_ip":"10.0.0.1","nc_mask":"255.255.255.0","ips":["10.0.0.5","10.0.0.6"]},)"
      R"({"vpn_id":6,"vpn_name":"b","vpn_mode":11,"nc_ip":"10.0.0.1","nc_mask":"255.255.255.0","ips":"10.0.0.7|10.0.0.8"}]})",
  };
  const char* script =
      "import json,sys\n"
      "for e in json.loads(sys.argv[1])['vpn_list']:\n"
      "  if not e.get('vpn_id'): continue\n"
      "  ips=e.get('ips','')\n"
      "  ips=ips if isinstance(ips,list) else [i for i in ips.split('|') if i]\n"
      "  m=int(e.get('vpn_mode',0))\n"
      "  ips=ips if 11<=m<=15 else []\n"
      "  print(e['vpn_id'],e.get('vpn_name',''),e.get('vpn_pass',''),m,e.get('nc_ip',''),','.join(ips),sep='|')\n";
  for (const std::string& f : fixtures) {
    const auto r = testing::run_command({"/usr/bin/python3", "-c", script, f});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    TQJ_IP_Bind_group_list list;
    list.set_param(f);
    std::string ours;
    for (uint32_t id : list.group_ids()) {
      const auto g = list.group_snapshot(id);
      std::string ips;
      for (uint32_t a : g->lan_dest_ips) ips += (ips.empty() ? "" : ",") + TYQ_Socket_Funcs::IP_IntToStr(a).str();
      ours += std::to_string(g->group_id) + "|" + g->group_name.str() + "|" + g->access_pass.str() + "|" +
              std::to_string(g->vpn_mode) + "|" + g->nc_ip_str.str() + "|" + ips + "\n";
    }
    EXPECT_EQ(ours, r.output) << f;
  }
}

}  // namespace qj_common_groups_test
}  // namespace qelt
