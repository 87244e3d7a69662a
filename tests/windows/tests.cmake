# The Wine tests of a Windows build: one CTest test for each case in
# cases.inc, named after it, so that a pattern such as '[/.]success_click$'
# picks one case, and the fixtures they need. Listing them runs no Windows
# program. Each test runs the test program in a Wine session of its own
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
  add_test(NAME windows.clear_attributes
    COMMAND ${run} --exe ${ARG_PROGRAM}
      --gtest_filter=PlatformCalls/ClearHiddenAndSystem.*)
  set_tests_properties(windows.clear_attributes PROPERTIES
    LABELS windows FIXTURES_REQUIRED wine_prefix)

  # The Russian locale the Russian cases' sessions run in, generated once
  # when the system lacks it.
  add_test(NAME windows.russian_locale
    COMMAND ${here}/../../tools/install.sh --locale ru_RU.UTF-8)
  set_tests_properties(windows.russian_locale PROPERTIES
    FIXTURES_SETUP russian_locale LABELS russian)

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${here}/cases.inc)
  file(STRINGS ${here}/cases.inc case_rows
       REGEX "^KELVARO_(OUTCOME|FAILURE|RUSSIAN|INSTALLER|WOW64|REFUSAL)\\(")
  foreach(row IN LISTS case_rows)
    string(REGEX MATCH "^KELVARO_([A-Z0-9]+)\\(([a-z0-9_]+)," row_start "${row}")
    set(name ${CMAKE_MATCH_2})
    set(arguments --exe ${ARG_PROGRAM})
    set(environment "")
    set(fixtures wine_prefix)
    if(CMAKE_MATCH_1 STREQUAL WOW64)
      if(NOT ARG_POINTER_SIZE EQUAL 4)
        continue()
      endif()
      set(test Wow64/WindowsCase.Runs)
      set(labels wow64)
      set(environment KELVARO_WINE_ARCHITECTURE=win64)
      set(fixtures wow64_prefix)
    elseif(CMAKE_MATCH_1 STREQUAL INSTALLER)
      set(test Installer/WindowsCase.Runs)
      set(labels installer)
      list(APPEND arguments --installer ${ARG_INSTALLER})
      # The oldest Windows the 32-bit program is for.
      if(ARG_POINTER_SIZE EQUAL 4)
        set(environment KELVARO_WINE_WINDOWS=win2k)
      endif()
    elseif(CMAKE_MATCH_1 STREQUAL OUTCOME)
      set(test Outcomes/WindowsCase.Runs)
      set(labels windows)
    elseif(CMAKE_MATCH_1 STREQUAL FAILURE)
      set(test Failures/WindowsCase.Runs)
      set(labels windows failures)
    elseif(CMAKE_MATCH_1 STREQUAL RUSSIAN)
      set(test Russian/WindowsCase.Runs)
      set(labels russian)
    else()
      set(test Refusals/CommandLine.IsRefused)
      set(labels windows refusals)
    endif()
    if(labels STREQUAL russian)
      # Wine takes a Russian Windows's code pages from the locale; a 64-bit
      # one is most often later than XP x64, and Wine's own version is 7.
      set(environment KELVARO_WINE_LOCALE=ru_RU.UTF-8)
      if(ARG_POINTER_SIZE EQUAL 8)
        list(APPEND environment KELVARO_WINE_WINDOWS=win7)
      endif()
      list(APPEND fixtures russian_locale)
    endif()
    add_test(NAME windows.${name}
      COMMAND ${run} ${arguments} --gtest_filter=${test}/${name})
    set_tests_properties(windows.${name} PROPERTIES
      LABELS "${labels}" FIXTURES_REQUIRED "${fixtures}")
    if(environment)
      set_tests_properties(windows.${name} PROPERTIES
        ENVIRONMENT "${environment}")
    endif()
  endforeach()
endfunction()
