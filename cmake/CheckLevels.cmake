# The dependency direction of src/: every #include "<folder>/..." line and every tessel_* link must point down a floor.
# Run by CTest (cmake -DSOURCE_DIR=<tree> -P cmake/CheckLevels.cmake); fails listing each line that points up or sideways.
#
# Floors, top to bottom (a folder may use its own files and any folder on a lower floor, never one beside it):
#   8 app
#   7 shell
#   6 commands
#   5 rtc
#   4 engine plugins net update
#   3 io effects account streams
#   2 graph dsp assets web
#   1 async
#   0 core
# rtc sits above net: its peers carry net's audio frames.
# account sits below net and rtc because the speech client and the rooms call the maker's services through it.
# streams (the stream floor) sits below engine, net and rtc: the engine reads through it, net and rtc only produce into
# its incoming-stream registries.
# async (the run time and its primitives) is the kit every domain's tasks share, so it sits below all of them, the
# web kit's coroutines included.
# web (the TLS policy, HTTPS requests, the secure WebSocket client) likewise serves every domain that calls out.
# A backend folder src/platform/<backend> implements an interface declared by the folder that needs it: it may use
# the folders named for it below (and what they may use), nothing else. Only app (the composition root) uses backends.
# Every folder under src/ must have a floor here, so a new folder is checked from its first commit.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLevels.cmake: pass -DSOURCE_DIR=<tree holding src/>")
endif()

set(floor_app 8)
set(floor_shell 7)
set(floor_commands 6)
set(floor_engine 4)
set(floor_plugins 4)
set(floor_net 4)
set(floor_rtc 5)
set(floor_update 4)
set(floor_account 3)
set(floor_io 3)
set(floor_effects 3)
set(floor_streams 3)
set(floor_graph 2)
set(floor_dsp 2)
set(floor_assets 2)
set(floor_async 1)
set(floor_web 2)
set(floor_core 0)

# What each platform backend implements, by the folder that declares the interface:
#   pulse: io (AudioHost, virtual devices);  virtual: io (AudioHost);
#   rtkit: core (RealtimeBroker);  glib: core (main loop) and account (the URL opener);
#   gtk: shell (the window and its web view);  x11: commands (global shortcuts) and plugins (editor windows);
#   secret: account (credential store);  xdg: commands (start with the system);  gstreamer: rtc (media pipelines).
set(platform_pulse io)
set(platform_virtual io)
set(platform_rtkit core)
set(platform_glib core account)
set(platform_gtk shell)
set(platform_x11 commands plugins)
set(platform_secret account)
set(platform_xdg commands)
set(platform_gstreamer rtc)

set(violations "")

# The area of a path below src/: "engine", "platform/pulse".
function(area_of relative out)
  string(REGEX MATCH "^[^/]+" top "${relative}")
  if(top STREQUAL "platform")
    string(REGEX MATCH "^platform/[^/]+" top "${relative}")
  endif()
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

# Whether area `from` may use area `to`; sets `out` to TRUE, or to the reason it may not.
function(may_use from to out)
  if(from STREQUAL to)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  if(to MATCHES "^platform/")
    if(from STREQUAL "app")
      set(${out} TRUE PARENT_SCOPE)
    else()
      set(${out} "only app uses a platform backend" PARENT_SCOPE)
    endif()
    return()
  endif()
  if(NOT DEFINED floor_${to})
    set(${out} "src/${to} has no floor in cmake/CheckLevels.cmake" PARENT_SCOPE)
    return()
  endif()
  if(from MATCHES "^platform/(.+)$")
    set(backend "${CMAKE_MATCH_1}")
    if(NOT DEFINED platform_${backend})
      set(${out} "src/${from} has no interface folder in cmake/CheckLevels.cmake" PARENT_SCOPE)
      return()
    endif()
    foreach(host IN LISTS platform_${backend})
      if(host STREQUAL to OR floor_${to} LESS floor_${host})
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endforeach()
    set(${out} "src/${from} implements interfaces of ${platform_${backend}} and may use only those and what lies below them"
        PARENT_SCOPE)
    return()
  endif()
  if(NOT DEFINED floor_${from})
    set(${out} "src/${from} has no floor in cmake/CheckLevels.cmake" PARENT_SCOPE)
    return()
  endif()
  if(floor_${to} LESS floor_${from})
    set(${out} TRUE PARENT_SCOPE)
  elseif(floor_${to} EQUAL floor_${from})
    set(${out} "${from} and ${to} share a floor" PARENT_SCOPE)
  else()
    set(${out} "${to} is above ${from}" PARENT_SCOPE)
  endif()
endfunction()

# Every folder under src/ (and every backend under src/platform/) needs a floor, even before it holds a use.
file(GLOB tops LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*")
foreach(top IN LISTS tops)
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/src/${top}" OR top STREQUAL "platform")
    continue()
  endif()
  if(NOT DEFINED floor_${top})
    list(APPEND violations "src/${top}: has no floor in cmake/CheckLevels.cmake")
  endif()
endforeach()
file(GLOB backends LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/src/platform" "${SOURCE_DIR}/src/platform/*")
foreach(backend IN LISTS backends)
  if(IS_DIRECTORY "${SOURCE_DIR}/src/platform/${backend}" AND NOT DEFINED platform_${backend})
    list(APPEND violations "src/platform/${backend}: has no interface folder in cmake/CheckLevels.cmake")
  endif()
endforeach()

# #include "<folder>/..." lines. Includes without a folder are the file's neighbours.
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.hpp"
     "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.c" "${SOURCE_DIR}/src/*.inc")
list(SORT sources)
foreach(source IN LISTS sources)
  area_of("${source}" from)
  file(STRINGS "${SOURCE_DIR}/src/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    set(included "${CMAKE_MATCH_1}")
    area_of("${included}" to)
    may_use("${from}" "${to}" verdict)
    if(NOT verdict STREQUAL "TRUE")
      list(APPEND violations "src/${source}: #include \"${included}\": ${verdict}")
    endif()
  endforeach()
endforeach()

# Link lines: the area of each tessel_* target, then each tessel_* name a CMakeLists.txt links to its own targets.
file(GLOB_RECURSE lists RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*CMakeLists.txt")
list(SORT lists)
foreach(list_file IN LISTS lists)
  area_of("${list_file}" area)
  file(READ "${SOURCE_DIR}/src/${list_file}" text)
  string(REGEX MATCHALL "tessel_library\\([ \t\r\n]*[A-Za-z0-9_]+" defined "${text}")
  foreach(definition IN LISTS defined)
    string(REGEX REPLACE "^tessel_library\\([ \t\r\n]*" "" name "${definition}")
    set(target_area_tessel_${name} "${area}")
  endforeach()
endforeach()
foreach(list_file IN LISTS lists)
  area_of("${list_file}" from)
  file(READ "${SOURCE_DIR}/src/${list_file}" text)
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  # Only the names inside calls that link: tessel_library's DEPS and target_link_libraries.
  string(REGEX MATCHALL "(tessel_library|target_link_libraries)\\([^)]*\\)" calls "${text}")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^(tessel_library|target_link_libraries)\\([ \t\r\n]*[A-Za-z0-9_.-]+" "" linked "${call}")
    string(REGEX MATCHALL "tessel_[A-Za-z0-9_]+" names "${linked}")
    foreach(name IN LISTS names)
      if(NOT DEFINED target_area_${name})
        list(APPEND violations "src/${list_file}: links ${name}, which no folder under src/ defines")
        continue()
      endif()
      may_use("${from}" "${target_area_${name}}" verdict)
      if(NOT verdict STREQUAL "TRUE")
        list(APPEND violations "src/${list_file}: links ${name}: ${verdict}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(LENGTH violations count)
  list(JOIN violations "\n  " listed)
  message(FATAL_ERROR "dependency direction: ${count} use(s) point up or sideways:\n  ${listed}")
endif()
list(LENGTH sources source_count)
message(STATUS "dependency direction: ${source_count} source files and their link lines point down")
