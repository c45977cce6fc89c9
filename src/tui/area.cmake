# The terminal interface: ncursesw terminal, our cell buffer, layout and widgets, the screens and
# dialogs, the event loop and the bench child run.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMORA_NCURSESW REQUIRED ncursesw)
target_sources(velmora_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/widgets/utf8.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/buffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/layout.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/block.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/paragraph.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets/test_screen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/screens/help_screen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/screens/files_screen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/screens/profiler_screen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialogs/launch_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/events.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/terminal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/held_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sudo_prompt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bench_child.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event_loop.cpp)
target_link_libraries(velmora_app PUBLIC velmora::vision_pipeline PRIVATE ${VELMORA_NCURSESW_LINK_LIBRARIES})

# The interface's tests have their own executable: several drive a terminal, and each gets a
# time limit.
if(VELMORA_BUILD_TESTS)
    pkg_check_modules(VELMORA_VTERM IMPORTED_TARGET vterm)
    add_executable(tui_tests
        ${CMAKE_CURRENT_LIST_DIR}/tests/widgets_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/screens_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/app_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/bench_child_test.cpp)
    target_link_libraries(tui_tests PRIVATE velmora::app GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    velmora_warnings(tui_tests)
    target_compile_definitions(tui_tests PRIVATE
        VELMORA_PROFILER_EXE="$<TARGET_FILE:velmora-profiler>"
        VELMORA_TUI_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/tests"
        VELMORA_MAKE_SAMPLE="${PROJECT_SOURCE_DIR}/examples/make-sample")
    if(TARGET velmora-sample-table)
        target_compile_definitions(tui_tests PRIVATE VELMORA_SAMPLE_TABLE="$<TARGET_FILE:velmora-sample-table>")
        add_dependencies(tui_tests velmora-sample-table)
    endif()
    if(VELMORA_VTERM_FOUND)
        target_sources(tui_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/pty_test.cpp)
        target_link_libraries(tui_tests PRIVATE PkgConfig::VELMORA_VTERM)
        target_compile_definitions(tui_tests PRIVATE VELMORA_HAVE_VTERM=1)
    endif()
    add_dependencies(tui_tests velmora-profiler)
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tui-test-cwd)
    gtest_discover_tests(tui_tests
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tui-test-cwd
        PROPERTIES LABELS tui TIMEOUT 120
        DISCOVERY_TIMEOUT 60)
    # The program under tmux, as a user sees it.
    find_program(VELMORA_TMUX tmux)
    if(VELMORA_TMUX)
        add_test(NAME tui_tmux
            COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tests/tmux_test.py $<TARGET_FILE:velmora-profiler>
                    ${PROJECT_SOURCE_DIR}/examples/make-sample $<TARGET_FILE:velmora-sample-table>)
        set_tests_properties(tui_tmux PROPERTIES LABELS "app;tui" TIMEOUT 180)
    endif()
endif()
