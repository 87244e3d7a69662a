# The Wine tests of a Windows build: one CTest test for each row of the
# test program's tables of cases (test_program/tables/KIND.inc), named
# after it, so that a pattern such as '[/.]success_click$' picks one case,
# and the fixtures they need. Listing them runs no Windows program. Each
# test runs the test program in a Wine session of its own
# (wine_test_session.sh): the cross build's emulator, which CTest puts
# before a test program that is a target of the build, or named in the
# command for one found elsewhere.
#
# Included by this folder's CMakeLists.txt, for the build's own programs,
# and by suite/CMakeLists.txt, for a build's test program and a copy of
# the program under test found elsewhere (the one a release ships).
#
# kelvaro_add_windows_tests(TEST_PROGRAM TARGET-OR-PATH PROGRAM PATH
#                           INSTALLER PATH BUILD FOLDER POINTER_SIZE 4|8)
# INSTALLER is the add-on's installer that ships PROGRAM
# (make_installer.sh), which the installer's cases run.

set(KELVARO_WINDOWS_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

# The names of a table's rows, in their order, and in the variable named
# third, when one is, the second name of each row (a WoW64 row's plain
# case), read without a compiler. A row is one line that starts with {"NAME", and ends
# with }, and a comment; a line that starts with // is a comment. Any other
# line is a row CMake cannot read, and stops the configuration.
function(kelvaro_read_table kind names_variable)
  set(table ${KELVARO_WINDOWS_TESTS_DIR}/test_program/tables/${kind}.inc)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} rows ENCODING UTF-8 REGEX "^[^/]")
  set(names "")
  set(second_names "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES
       "^{\"([a-z0-9_]+)\"(, \"([a-z0-9_]+)\")?[^\"]*(\"[^\"]*\"[^\"]*)*},( *//.*)?$")
      message(FATAL_ERROR "${table}: not a row on one line: ${row}")
    endif()
    list(APPEND names ${CMAKE_MATCH_1})
    list(APPEND second_names "${CMAKE_MATCH_3}")
  endforeach()
  set(${names_variable} ${names} PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} ${second_names} PARENT_SCOPE)
  endif()
endfunction()

# The one place a Windows test's CTest name and its GoogleTest filter are
# made: windows.NAME runs the test program's tests that FILTER selects,
# with the arguments given after the program under test, and the labels,
# environment and fixtures given (wine_prefix unless others are named).
# Uses the `run` and ARG_PROGRAM of kelvaro_add_windows_tests.
function(kelvaro_add_windows_test name filter)
  cmake_parse_arguments(PARSE_ARGV 2 TEST "" ""
                        "LABELS;ARGUMENTS;ENVIRONMENT;FIXTURES")
  if(NOT TEST_FIXTURES)
    set(TEST_FIXTURES wine_prefix)
  endif()
  add_test(NAME windows.${name}
    COMMAND ${run} --exe ${ARG_PROGRAM} ${TEST_ARGUMENTS}
      --gtest_filter=${filter})
  set_tests_properties(windows.${name} PROPERTIES
    LABELS "${TEST_LABELS}" FIXTURES_REQUIRED "${TEST_FIXTURES}")
  if(TEST_ENVIRONMENT)
    set_tests_properties(windows.${name} PROPERTIES
      ENVIRONMENT "${TEST_ENVIRONMENT}")
  endif()
endfunction()

# A test for each row of a kind's table, running that row's case of the
# GoogleTest test TEST (SUITE/FIXTURE.TEST, as the program instantiates
# it), with the kind's settings (kelvaro_add_windows_test).
function(kelvaro_add_cases kind test)
  kelvaro_read_table(${kind} names)
  foreach(name IN LISTS names)
    kelvaro_add_windows_test(${name} ${test}/${name} ${ARGN})
  endforeach()
endfunction()

function(kelvaro_add_windows_tests)
  cmake_parse_arguments(PARSE_ARGV 0 ARG ""
                        "TEST_PROGRAM;PROGRAM;INSTALLER;BUILD;POINTER_SIZE" "")
  set(here ${KELVARO_WINDOWS_TESTS_DIR})
  set(session ${here}/wine_test_session.sh --build ${ARG_BUILD})
  if(TARGET ${ARG_TEST_PROGRAM})
    set(run ${ARG_TEST_PROGRAM})
  else()
    set(run ${session} ${ARG_TEST_PROGRAM})
  endif()

  # The sessions' Wine prefix, made before the tests that need it, or kept
  # while the same Wine and scripts would make it.
  add_test(NAME windows.prefix COMMAND ${session} --prepare)
  set_tests_properties(windows.prefix PROPERTIES FIXTURES_SETUP wine_prefix
                       LABELS windows)
  # A 32-bit program runs on a 64-bit Windows too, in a 64-bit prefix.
  if(ARG_POINTER_SIZE EQUAL 4)
    add_test(NAME windows.wow64_prefix COMMAND ${session} --prepare)
    set_tests_properties(windows.wow64_prefix PROPERTIES
      FIXTURES_SETUP wow64_prefix LABELS wow64
      ENVIRONMENT KELVARO_WINE_ARCHITECTURE=win64)
  endif()

  # The platform's attribute call, against real file attributes.
  kelvaro_add_windows_test(clear_attributes
    PlatformCalls/ClearHiddenAndSystem.* LABELS windows)

  # The Russian locale the Russian cases' sessions run in, generated once
  # when the system lacks it.
  add_test(NAME windows.russian_locale
    COMMAND ${here}/../../tools/install.sh --locale ru_RU.UTF-8)
  set_tests_properties(windows.russian_locale PROPERTIES
    FIXTURES_SETUP russian_locale LABELS russian)

  # The program's outcomes after its dialog, and its failures.
  kelvaro_add_cases(outcomes Outcomes/WindowsCase.Runs LABELS windows)
  kelvaro_add_cases(failures Failures/WindowsCase.Runs
    LABELS windows failures)

  # A Russian Windows: Wine takes its code pages from the locale; a 64-bit
  # one is most often later than XP x64, and Wine's own version is 7.
  set(russian_environment KELVARO_WINE_LOCALE=ru_RU.UTF-8)
  if(ARG_POINTER_SIZE EQUAL 8)
    list(APPEND russian_environment KELVARO_WINE_WINDOWS=win7)
  endif()
  kelvaro_add_cases(russian Russian/WindowsCase.Runs LABELS russian
    ENVIRONMENT ${russian_environment} FIXTURES wine_prefix russian_locale)

  # The add-on's installer that ships the program, on the oldest Windows the
  # 32-bit program is for.
  set(installer_environment "")
  if(ARG_POINTER_SIZE EQUAL 4)
    set(installer_environment KELVARO_WINE_WINDOWS=win2k)
  endif()
  kelvaro_add_cases(installer Installer/WindowsCase.Runs LABELS installer
    ARGUMENTS --installer ${ARG_INSTALLER}
    ENVIRONMENT ${installer_environment})

  # The plain cases run by the 32-bit program on a 64-bit Windows, in the
  # 64-bit prefix; each names an outcome or a failure, checked in either
  # build.
  kelvaro_read_table(outcomes outcomes)
  kelvaro_read_table(failures failures)
  kelvaro_read_table(wow64 wow64_names wow64_plain_names)
  foreach(name plain IN ZIP_LISTS wow64_names wow64_plain_names)
    if(NOT plain IN_LIST outcomes AND NOT plain IN_LIST failures)
      message(FATAL_ERROR "wow64.inc: ${name} names ${plain}, which neither "
              "outcomes.inc nor failures.inc holds")
    endif()
  endforeach()
  if(ARG_POINTER_SIZE EQUAL 4)
    kelvaro_add_cases(wow64 Wow64/WindowsCase.Runs LABELS wow64
      ENVIRONMENT KELVARO_WINE_ARCHITECTURE=win64 FIXTURES wow64_prefix)
  endif()

  # The test program's refusals of a wrong command line.
  kelvaro_add_cases(refusals Refusals/CommandLine.IsRefused
    LABELS windows refusals)
endfunction()
