# What every test directory shares: the launcher of a test's processes and the skipped test.

# ThreadSanitizer's shadow memory does not fit every randomised address layout, so every test of a
# thread-sanitized build runs with address randomisation off, its children too (the personality is
# inherited). Tests whose command is an executable target get it as their emulator or launcher,
# also for gtest discovery; a test that runs a script puts ${ENT_TEST_LAUNCHER} in front of it.
set(ENT_TEST_LAUNCHER "")
if(ENT_SANITIZER STREQUAL "thread")
    find_program(ENT_SETARCH setarch REQUIRED)
    set(ENT_TEST_LAUNCHER ${ENT_SETARCH} ${CMAKE_HOST_SYSTEM_PROCESSOR} --addr-no-randomize)
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
        set(CMAKE_TEST_LAUNCHER ${ENT_TEST_LAUNCHER})
    else()
        set(CMAKE_CROSSCOMPILING_EMULATOR ${ENT_TEST_LAUNCHER})
    endif()
endif()

# The labels besides quick: realtime, a test that waits seconds of real time (a run of the driver,
# valgrind, a real counterpart), and static, the static checks. Both run in the default step only;
# the test presets of the other steps exclude them, and run what those behaviours rest on with
# instant or replayed clocks. The cost starts them first in a parallel ctest that has not timed them yet (a
# fresh build), so that they wait beside the short tests rather than after them.
set(ENT_REALTIME_TEST_COST 50)
set(ENT_STATIC_TEST_COST 200)

# A test that cannot run in this build or on this machine: it reports why and counts as skipped.
function(ent_skipped_test name reason)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${reason}")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
endfunction()

# The inner loop (ctest -L quick, scripts/test.sh quick): the suites each of whose cases takes well
# under a second in the default build, so the label runs in a minute or two on two cores. A suite
# with a case that waits on real time, runs a program for seconds or builds a project stays out.
set(ENT_QUICK_TEST_SUITES
    badinput_tests cluster_report_tests common_child_process_tests common_exports_tests
    common_states_tests common_symplug_tests common_time_tests driver_tests energy_forward_tests host_tests
    energy_frequency_tests energy_load_tests energy_shared_tests monitor_unit_tests
    plugin_check_unit_tests plugins_tests plugin_adapter_tests plugin_exports_tests)
list(APPEND ENT_QUICK_TEST_SUITES tools_common_tests job_report_unit_tests)
