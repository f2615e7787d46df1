// The foundation's free routines in one include: byte strings, process state, time,
// text, numbers, code pages, JSON text, parameters, files.
#pragma once

#include "foundation/bytes/byte_string.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_cp.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_ini.h"
#include "foundation/system/ex_funcs_log.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/ex_funcs_param.h"
