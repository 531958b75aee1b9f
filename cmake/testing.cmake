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

# A test that cannot run in this build or on this machine: it reports why and counts as skipped.
function(ent_skipped_test name reason)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${reason}")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
endfunction()
