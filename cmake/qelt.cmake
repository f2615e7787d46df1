# Shared build settings and the helpers that turn files into targets by their names.

find_package(Threads REQUIRED)

# QELT_PCH: the test programs share one precompiled header of the standard library and
# GoogleTest (see tests/CMakeLists.txt), parsed once instead of once per unity batch. It
# is for cold builds (scripts/test turns it on): the header's binary form names the tree
# it was built in, so with it on, a tree never takes a test program's objects from the
# compiler cache another checkout filled.
option(QELT_PCH "Compile the test programs with a shared precompiled header" OFF)

find_program(QELT_CCACHE ccache)
if(QELT_CCACHE)
  set(QELT_CCACHE_LAUNCHER ${QELT_CCACHE})
  if(QELT_PCH)
    # ccache takes a source that uses a precompiled header only with this sloppiness.
    set(QELT_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${QELT_CCACHE})
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${QELT_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QELT_CCACHE_LAUNCHER})
endif()

add_compile_options(-Wall -Wextra)
if(QELT_WERROR)
  add_compile_options(-Werror)
endif()

# GCC 12's optimiser warns inside libstdc++'s own code as the test programs inline it
# (a literal + std::string, std::vector<std::thread>::emplace_back, sorting byte vectors),
# about sizes no program can reach: false positives of that release. Those warnings are
# off for the test programs only, with GCC before 13; the libraries and benchmarks keep
# them, except -Wrestrict: there the release also flags assigning a short literal to a
# std::string (str = "1"), which any library may do, so it is off everywhere with GCC 12.
set(QELT_TEST_WARNING_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
  set(QELT_TEST_WARNING_OPTIONS -Wno-array-bounds -Wno-stringop-overread)
endif()

# lld links the big sanitized test programs in about half of the default linker's time.
find_program(QELT_LLD ld.lld)
if(QELT_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(QELT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QELT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QELT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QELT_SANITIZE must be empty, address or thread")
endif()

# QELT_FUZZ builds the libFuzzer programs, in the same tree as the tests when both are on:
# the libraries a fuzz program links then carry the fuzzer's coverage instrumentation (test
# programs link them fine: the sanitizer runtime has empty stand-ins for its hooks), so one
# compile of the libraries serves both instead of a second sanitized tree.
if(QELT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QELT_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(QELT_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
  # OFF: edge counters only, without the hooks on every comparison that let the fuzzer
  # lift compared constants into its inputs. A run of a few hundred inputs gains little
  # from them, while they make the libraries' compile about a tenth slower and every test
  # program call an empty hook at each comparison in library code (scripts/test's choice).
  option(QELT_FUZZ_CMP "Fuzzer coverage with comparison hooks" ON)
  if(NOT QELT_FUZZ_CMP)
    set(QELT_FUZZ_COVERAGE -fsanitize-coverage=inline-8bit-counters,pc-table)
  endif()
endif()

# The label of a test program comes from the end of its file name:
#   x_test.cpp -> unit, x_net_test.cpp -> net, x_netns_test.cpp -> netns,
#   x_gui_test.cpp -> gui, x_slow_test.cpp -> slow, x_threads_test.cpp -> threads.
function(qelt_test_label file out)
  set(label unit)
  foreach(l net netns gui slow threads)
    if(file MATCHES "_${l}_test\\.cpp$")
      set(label ${l})
    endif()
  endforeach()
  set(${out} ${label} PARENT_SCOPE)
endfunction()

# The test files of a folder are built into two programs, <folder>_tests and (for the
# *_threads_test.cpp files) <folder>_threads_tests, compiled in unity batches: the
# GoogleTest and library headers are parsed once per batch instead of once per file.
# Every file keeps its own CTest entry, named after the file, which runs the folder's
# program with --qelt_file=<file name without .cpp> (tests/test_main.cpp), unless
# QELT_TEST_BATCHES (below) puts short files in shared entries.
option(QELT_UNITY "Compile libraries and test programs in unity batches (OFF: file by file, for a fast edit loop)" ON)
set(QELT_UNITY_BATCH 32 CACHE STRING "Source files per unity batch")

# A library of the calling folder, from every .cpp there and in the sub-folders named after
# the library's name (qelt_add_library(qelt_net sockets kcp servers)), compiled in unity
# batches: most of a library file's compile time is spent on the headers it shares with its
# neighbours.
function(qelt_add_library name)
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub IN LISTS ARGN)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(${name} PROPERTIES QELT_LIBRARY ON)
  if(QELT_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QELT_UNITY_BATCH})
  endif()
endfunction()

# The fuzzer's coverage instrumentation, on a library of ours and on every library of ours it
# links, once each. Only what a fuzz program links gets it: the instrumentation makes a
# library's code about half as large again and its compile slower, for nothing where no
# fuzzer reads the counters (the window library).
function(qelt_fuzz_coverage lib)
  if(NOT TARGET ${lib})
    return()
  endif()
  get_target_property(ours ${lib} QELT_LIBRARY)
  get_target_property(done ${lib} QELT_FUZZ_COVERED)
  if(NOT ours OR done)
    return()
  endif()
  set_target_properties(${lib} PROPERTIES QELT_FUZZ_COVERED ON)
  target_compile_options(${lib} PRIVATE ${QELT_FUZZ_COVERAGE})
  get_target_property(deps ${lib} LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    qelt_fuzz_coverage(${dep})
  endforeach()
endfunction()

# The program that holds the tests of a file, by the file's name without .cpp; empty if
# this build has none (QELT_TESTS off, or a non-threads file in a QELT_THREADS_ONLY build).
function(qelt_test_program name out)
  get_property(prog GLOBAL PROPERTY QELT_TEST_PROGRAM_${name})
  set(${out} "${prog}" PARENT_SCOPE)
endfunction()

option(QELT_TEST_LINE_TABLES "Line tables in the test programs' own objects" ON)

# The compile options of every test program (and of the precompiled header they share).
function(qelt_test_compile_options target)
  target_compile_options(${target} PRIVATE ${QELT_TEST_WARNING_OPTIONS})
  # The check of an object's dynamic type at each member access costs about a quarter of
  # a sanitized test program's compile time. The libraries keep it, so the objects a test
  # makes are still checked wherever library code uses them.
  if(QELT_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
  # The shared precompiled header must be built with the thread option of every program
  # that uses it, and the GTK program gets -pthread from its packages: all take it.
  if(QELT_PCH)
    target_compile_options(${target} PRIVATE -pthread)
  endif()
  # OFF: the test programs' own objects carry no line tables, which take about a sixth
  # of their sanitized compile. A report still names every function, and the libraries'
  # frames keep their files and lines; a failed check prints its own file and line.
  if(NOT QELT_TEST_LINE_TABLES)
    target_compile_options(${target} PRIVATE -g0)
  endif()
endfunction()

# How CTest orders a run it has no timings for (a fresh tree): longest first, from
# cmake/test_costs.txt ("<test> <seconds>", a two-core sanitized run), so the long tests
# overlap the many short ones instead of trailing at the end of the run. A test not in the
# list is placed by its label. A tree that has run its tests orders by its own timings.
# A gui test counts as one job like any other: it drives a program with web processes of
# its own but mostly waits on them (under a core on two). Marked as two jobs, each one
# waited for two free slots at once, which a full run has only at its end, so the gui tests
# ran one by one after everything else with the cores mostly idle.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/test_costs.txt qelt_test_cost_lines REGEX "^[A-Za-z0-9_.]+ [0-9.]+$")
foreach(line IN LISTS qelt_test_cost_lines)
  string(REPLACE " " ";" pair "${line}")
  list(GET pair 0 test)
  list(GET pair 1 cost)
  set_property(GLOBAL PROPERTY QELT_TEST_COST_${test} ${cost})
endforeach()
unset(qelt_test_cost_lines)

function(qelt_test_schedule name label)
  get_property(cost GLOBAL PROPERTY QELT_TEST_COST_${name})
  if(NOT cost)
    set(defaults gui 30 netns 10 net 5 slow 5 threads 3 unit 1)
    list(FIND defaults ${label} at)
    math(EXPR at "${at} + 1")
    list(GET defaults ${at} cost)
  endif()
  set_tests_properties(${name} PROPERTIES COST ${cost})
endfunction()

# Programs that the tests (or the bounded fuzzing run) start again and again, linked
# position-dependent in an AddressSanitizer tree: there a position-independent program
# carries a relative relocation for each coverage counter's address and each global's
# sanitizer record (a million or so in the bigger ones), which the loader applies at every
# start: about a third of a test program's start, a sixth of the GTK program's and 0.3 of
# the 0.7 CPU-seconds a fuzz target's start and exit take. The objects stay
# position-independent code, as the shared precompiled header needs. ThreadSanitizer trees,
# Release and a user's build keep the compiler's default.
function(qelt_link_for_sanitized_starts target)
  if(QELT_SANITIZE STREQUAL "address")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# Programs that load GTK and WebKit, in a clang AddressSanitizer tree, take the sanitizer
# runtime as a shared library. The toolkit keeps caches to the process's end, so each such
# process ends with a few hundred allocations that only the module rules of
# app/sanitizer_options.cpp suppress; LeakSanitizer tries those rules on every frame of a
# stack in turn and symbolizes a frame whose module matches none, which for the first
# frame (the allocation routine itself) has llvm-symbolizer load the whole program, over
# 100 MB: 0.23 to 0.38 CPU-seconds at each exit. With the runtime in a library of its own
# that first frame is in a small file (0.10 to 0.22), and what is suppressed and what is
# reported stays the same: no rule names the program or the runtime. gcc links its runtime
# shared already.
function(qelt_link_sanitizer_runtime_shared target)
  if(NOT QELT_SANITIZE STREQUAL "address" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
    OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime}" OR NOT EXISTS "${runtime}")
    return()
  endif()
  get_filename_component(runtime_dir "${runtime}" DIRECTORY)
  target_link_options(${target} PRIVATE -shared-libsan)
  # The same search path built and installed (every library of ours is static), so none is
  # padded for a later rewrite.
  set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH "${runtime_dir}")
  set_property(TARGET ${target} PROPERTY BUILD_WITH_INSTALL_RPATH ON)
endfunction()

# QELT_TEST_BATCHES: short test files share a program start. Every CTest entry starts its
# folder's whole test program, and for a file whose tests take a fraction of a second most
# of the entry's CPU is that program's start and exit (under a sanitizer: its set-up, the
# static initialisers, LeakSanitizer's scan at exit). With the option on, the files of a
# program that cmake/test_costs.txt lists under QELT_TEST_BATCH_SHORT seconds and that are
# labelled unit or threads (never net, netns, gui or slow, which wait on peers or take
# long) run in batches of about QELT_TEST_BATCH_COST seconds, one CTest entry per batch,
# named <program>.batch<N>: it runs the program once with --qelt_file=<a>,<b>,..., carries
# the label of its files and the sum of their costs, and a failure names the file of each
# failed test. A file not listed in the costs, one with qelt_test_variant entries, and one
# marked with qelt_test_alone keep an entry of their own. Off by default, so a developer's
# tree keeps one entry per file (ctest -R <file>); scripts/test turns it on.
option(QELT_TEST_BATCHES "Run the short test files of a program in shared CTest entries" OFF)
set(QELT_TEST_BATCH_SHORT 2.5 CACHE STRING "Files under this many seconds (cmake/test_costs.txt) may share an entry")
set(QELT_TEST_BATCH_COST 4 CACHE STRING "Seconds of listed cost at most in one shared entry")

# What every test entry finds in its environment: where the sources and the build are.
set(QELT_TEST_ENV "QELT_SOURCE_DIR=${PROJECT_SOURCE_DIR};QELT_BINARY_DIR=${PROJECT_BINARY_DIR}")

# Hundredths of a second from "<s>[.<fraction>]", for integer sums.
function(qelt_centiseconds value out)
  string(REGEX MATCH "^([0-9]*)(\\.([0-9]*))?$" ok "${value}")
  set(whole "${CMAKE_MATCH_1}")
  set(fraction "${CMAKE_MATCH_3}00")
  if(whole STREQUAL "")
    set(whole 0)
  endif()
  string(SUBSTRING "${fraction}" 0 2 fraction)
  math(EXPR centis "${whole} * 100 + 1${fraction} - 100")
  set(${out} ${centis} PARENT_SCOPE)
endfunction()

# The CTest entry of one file.
function(qelt_add_file_test prog name)
  get_property(label GLOBAL PROPERTY QELT_TEST_LABEL_${name})
  add_test(NAME ${name} COMMAND ${prog} --qelt_file=${name})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 600
    ENVIRONMENT "${QELT_TEST_ENV}")
  qelt_test_schedule(${name} ${label})
endfunction()

# A test file that must not share its process with other files' tests: it keeps an entry
# of its own under QELT_TEST_BATCHES. Say beside the call why.
function(qelt_test_alone name)
  set_property(GLOBAL PROPERTY QELT_TEST_ALONE_${name} ON)
endfunction()

# The entry of a batch of files, with the label of its files and the sum of their costs.
function(qelt_add_batch_test prog entry names centis)
  list(GET names 0 first)
  get_property(label GLOBAL PROPERTY QELT_TEST_LABEL_${first})
  string(REPLACE ";" "," list "${names}")
  add_test(NAME ${entry} COMMAND ${prog} --qelt_file=${list})
  math(EXPR whole "${centis} / 100")
  math(EXPR fraction "100 + ${centis} % 100")
  string(SUBSTRING ${fraction} 1 2 fraction)
  set_tests_properties(${entry} PROPERTIES LABELS ${label} TIMEOUT 600 COST ${whole}.${fraction}
    ENVIRONMENT "${QELT_TEST_ENV}")
endfunction()

# Run at the end of the folder's CMakeLists.txt (deferred), when its qelt_test_variant and
# qelt_test_alone calls are known: a program's short files, in file order, cut into as few
# batches as keep each near QELT_TEST_BATCH_COST, of about equal cost (a file goes to the
# batch its cost's middle falls in, so no batch exceeds the bound by more than one file).
function(qelt_add_test_batches prog names)
  set(shared "")
  set(costs "")
  set(sum 0)
  foreach(name IN LISTS names)
    get_property(alone GLOBAL PROPERTY QELT_TEST_ALONE_${name})
    if(alone)
      qelt_add_file_test(${prog} ${name})
      continue()
    endif()
    get_property(cost GLOBAL PROPERTY QELT_TEST_COST_${name})
    qelt_centiseconds(${cost} cost)
    list(APPEND shared ${name})
    list(APPEND costs ${cost})
    math(EXPR sum "${sum} + ${cost}")
  endforeach()
  list(LENGTH shared count)
  if(count EQUAL 0)
    return()
  endif()
  qelt_centiseconds(${QELT_TEST_BATCH_COST} cap)
  math(EXPR batches "(${sum} + ${cap} - 1) / ${cap}")
  if(batches LESS 1)
    set(batches 1)
  endif()
  set(before 0)
  set(at 0)
  set(batch "")
  set(batch_cost 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET shared ${i} name)
    list(GET costs ${i} cost)
    # Twice the middle of this file's cost, times the batches, over twice the sum.
    math(EXPR index "((2 * ${before} + ${cost}) * ${batches}) / (2 * ${sum} + 1)")
    if(NOT index EQUAL at)
      qelt_flush_test_batch()
      set(at ${index})
    endif()
    list(APPEND batch ${name})
    math(EXPR batch_cost "${batch_cost} + ${cost}")
    math(EXPR before "${before} + ${cost}")
  endforeach()
  qelt_flush_test_batch()
endfunction()

# qelt_add_test_batches' step: the files gathered so far become one entry (a lone file
# keeps its own name).
macro(qelt_flush_test_batch)
  list(LENGTH batch batch_size)
  if(batch_size EQUAL 1)
    qelt_add_file_test(${prog} ${batch})
  elseif(batch_size GREATER 1)
    math(EXPR at_one "${at} + 1")
    qelt_add_batch_test(${prog} ${prog}.batch${at_one} "${batch}" ${batch_cost})
  endif()
  set(batch "")
  set(batch_cost 0)
endmacro()

function(qelt_add_test_program prog files libs)
  if(NOT files)
    return()
  endif()
  add_executable(${prog} ${files})
  target_link_libraries(${prog} PRIVATE ${libs} qelt_test_main GTest::gtest GTest::gmock)
  qelt_test_compile_options(${prog})
  # Every test file starts its folder's whole program (and some start it again as a
  # child).
  qelt_link_for_sanitized_starts(${prog})
  if(TARGET qelt_test_pch)
    target_precompile_headers(${prog} REUSE_FROM qelt_test_pch)
  endif()
  if(TARGET qelt_test_pch_code)
    target_link_libraries(${prog} PRIVATE qelt_test_pch_code)
  endif()
  if(QELT_UNITY)
    set_target_properties(${prog} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QELT_UNITY_BATCH})
  endif()
  set(short "")
  foreach(f IN LISTS files)
    get_filename_component(name ${f} NAME_WE)
    qelt_test_label(${f} label)
    set_property(GLOBAL PROPERTY QELT_TEST_PROGRAM_${name} ${prog})
    set_property(GLOBAL PROPERTY QELT_TEST_LABEL_${name} ${label})
    get_property(cost GLOBAL PROPERTY QELT_TEST_COST_${name})
    if(QELT_TEST_BATCHES AND label MATCHES "^(unit|threads)$" AND cost AND cost LESS QELT_TEST_BATCH_SHORT)
      list(APPEND short ${name})
    else()
      qelt_add_file_test(${prog} ${name})
    endif()
  endforeach()
  if(short)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qelt_add_test_batches [[${prog}]] [[${short}]])")
  endif()
endfunction()

# The files of the calling folder and its sub-folders that match a pattern, leaving out
# sub-folders with a CMakeLists.txt of their own (they make their own programs).
function(qelt_glob_own pattern out)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  file(GLOB owners ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(owner IN LISTS owners)
    get_filename_component(dir ${owner} DIRECTORY)
    list(FILTER files EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(qelt_glob_tests)
  if(NOT QELT_TESTS)
    return()
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  qelt_glob_own(*_test.cpp files)
  set(plain)
  set(threads)
  foreach(f IN LISTS files)
    qelt_test_label(${f} label)
    if(label STREQUAL "threads")
      list(APPEND threads ${f})
    elseif(NOT QELT_THREADS_ONLY)
      list(APPEND plain ${f})
    endif()
  endforeach()
  qelt_add_test_program(${folder}_tests "${plain}" "${ARGN}")
  qelt_add_test_program(${folder}_threads_tests "${threads}" "${ARGN}")
endfunction()

# One more CTest entry for the tests of a file, run with extra environment.
# qelt_test_variant(ex_funcs_time_test tz_kolkata TZ=Asia/Kolkata)
function(qelt_test_variant name suffix)
  qelt_test_program(${name} prog)
  if(NOT prog)
    return()
  endif()
  # The plain run of the file keeps its own entry beside its variants, never in a batch:
  # ctest -R <file> runs the file in each of its environments.
  qelt_test_alone(${name})
  get_property(label GLOBAL PROPERTY QELT_TEST_LABEL_${name})
  add_test(NAME ${name}.${suffix} COMMAND ${prog} --qelt_file=${name})
  set_tests_properties(${name}.${suffix} PROPERTIES LABELS "${label}" TIMEOUT 600
    ENVIRONMENT "${QELT_TEST_ENV};${ARGN}")
  qelt_test_schedule(${name}.${suffix} ${label})
endfunction()

# The fuzz_*.cpp targets of the calling folder become one libFuzzer program,
# <folder>_fuzz, plus a link fuzz_<name> to it per target: the program runs the target its
# own name says (or QELT_FUZZ_TARGET names), so a folder's targets cost one link instead
# of one each. The files compile as one translation unit, each with its libFuzzer entry
# points renamed around its #include, so the headers they share are parsed once; like
# test files, they must not share the name of a file-local helper (QELT_FUZZ builds only).
function(qelt_glob_fuzzers)
  if(NOT QELT_FUZZ)
    return()
  endif()
  set(libs ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  qelt_glob_own(fuzz_*.cpp files)
  if(NOT files)
    return()
  endif()
  set(prog ${folder}_fuzz)
  set(includes "")
  set(decls "")
  set(rows "")
  set(links "")
  foreach(f IN LISTS files)
    get_filename_component(name ${f} NAME_WE)
    file(READ ${f} text)
    set(init nullptr)
    if(text MATCHES "LLVMFuzzerInitialize")
      string(APPEND decls "extern \"C\" int qelt_fuzz_init_${name}(int*, char***);\n")
      set(init qelt_fuzz_init_${name})
    endif()
    string(APPEND includes
      "#define LLVMFuzzerTestOneInput qelt_fuzz_run_${name}\n"
      "#define LLVMFuzzerInitialize qelt_fuzz_init_${name}\n"
      "#include \"${f}\"\n"
      "#undef LLVMFuzzerTestOneInput\n"
      "#undef LLVMFuzzerInitialize\n")
    string(APPEND decls "extern \"C\" int qelt_fuzz_run_${name}(const uint8_t*, size_t);\n")
    string(APPEND rows "    {\"${name}\", qelt_fuzz_run_${name}, ${init}},\n")
    set(link ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${link}
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${prog} ${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} VERBATIM)
    list(APPEND links ${link})
  endforeach()
  set(targets ${CMAKE_CURRENT_BINARY_DIR}/${prog}_targets.cpp)
  file(CONFIGURE OUTPUT ${targets} CONTENT "// generated: every fuzz target of tests/${folder}\n${includes}" @ONLY)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${prog}_table.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/tests/fuzz_main.cpp.in ${table} @ONLY)
  add_executable(${prog} ${targets} ${table})
  target_link_libraries(${prog} PRIVATE ${libs})
  foreach(lib IN LISTS libs)
    qelt_fuzz_coverage(${lib})
  endforeach()
  target_include_directories(${prog} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${prog} PRIVATE ${QELT_FUZZ_COVERAGE})
  target_link_options(${prog} PRIVATE -fsanitize=fuzzer)
  # Started once per target by the bounded fuzzing run: its loader would otherwise apply a
  # relocation for every coverage counter and sanitizer record at each start.
  qelt_link_for_sanitized_starts(${prog})
  add_custom_target(${prog}_links DEPENDS ${links})
  add_dependencies(${prog}_links ${prog})
  set_property(GLOBAL APPEND PROPERTY QELT_FUZZ_PROGRAMS ${prog}_links)
endfunction()

# Every *_bench.cpp of the calling folder becomes one Google Benchmark program.
function(qelt_glob_benchmarks)
  set(libs ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(f IN LISTS files)
    get_filename_component(name ${f} NAME_WE)
    add_executable(${name} ${f})
    target_link_libraries(${name} PRIVATE ${libs} qelt_bench_main benchmark::benchmark)
  endforeach()
endfunction()
