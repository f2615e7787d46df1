// Routes whose units are not built yet: each answers as an unknown route name does (an
// empty text, the result code left at 200). Whoever builds a route moves its definition
// from here into the route's own file; the file goes once it is empty.
#include "client/zuv_net_dm.h"

namespace qelt {

// ---- the "db/" routes ----

ByteString TIYM_NET_DM::do_db_call(TIYM_Func_Request&) { return ByteString(); }

}  // namespace qelt
