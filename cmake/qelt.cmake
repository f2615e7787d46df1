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
# program with --qelt_file=<file name without .cpp> (tests/test_main.cpp).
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
  foreach(f IN LISTS files)
    get_filename_component(name ${f} NAME_WE)
    qelt_test_label(${f} label)
    set_property(GLOBAL PROPERTY QELT_TEST_PROGRAM_${name} ${prog})
    add_test(NAME ${name} COMMAND ${prog} --qelt_file=${name})
    set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 600
      ENVIRONMENT "QELT_SOURCE_DIR=${PROJECT_SOURCE_DIR};QELT_BINARY_DIR=${PROJECT_BINARY_DIR}")
    qelt_test_schedule(${name} ${label})
  endforeach()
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
  get_test_property(${name} LABELS label)
  add_test(NAME ${name}.${suffix} COMMAND ${prog} --qelt_file=${name})
  set_tests_properties(${name}.${suffix} PROPERTIES LABELS "${label}" TIMEOUT 600
    ENVIRONMENT "QELT_SOURCE_DIR=${PROJECT_SOURCE_DIR};QELT_BINARY_DIR=${PROJECT_BINARY_DIR};${ARGN}")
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
