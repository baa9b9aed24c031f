# The namespace of every file under src/ follows its folder. Run by CTest
# (cmake -DSOURCE_DIR=<tree> -P cmake/CheckNamespaces.cmake); fails listing each namespace that breaks the rule.
#
# - The audio side and its kit, and app, are `tessel`: core dsp graph effects io engine plugins streams app.
# - Each service folder is `tessel::<folder>`, its sub-folders included: async web account net rtc commands shell
#   update assets.
# - What a platform backend offers the floors above it (its implementations of their interfaces and the factories
#   that make them, named after the backend) is `tessel`; its own helpers over its library are `tessel::<backend>`.
# - One level more only for a vocabulary that reads ambiguously bare, named after it (the list below).
# A forward declaration of another folder's type is written on one line in that type's namespace
# (`namespace tessel::net { class NetSenders; }`) and is not checked.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckNamespaces.cmake: pass -DSOURCE_DIR=<tree holding src/>")
endif()

set(plain_folders core dsp graph effects io engine plugins streams app)
set(service_folders async web account net rtc commands shell update assets)
# Vocabularies with a namespace of their own inside `tessel` or a service folder's namespace.
set(vocabularies log json_read simd clap_abi vst3_abi callback_assets)

set(violations "")
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
list(SORT sources)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^src/([a-z_0-9]+)/(([a-z_0-9]+)/)?" _ "${source}")
  set(folder "${CMAKE_MATCH_1}")
  set(sub "${CMAKE_MATCH_3}")
  set(where "src/${folder}")
  if(folder STREQUAL "platform")
    set(where "src/platform/${sub}")
    set(own "tessel" "tessel::${sub}")
  elseif(folder IN_LIST service_folders)
    set(own "tessel::${folder}")
  elseif(folder IN_LIST plain_folders)
    set(own "tessel")
  else()
    list(APPEND violations "${source}: src/${folder} has no namespace rule in cmake/CheckNamespaces.cmake")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^namespace tessel[a-z_0-9:]* {")
  foreach(line IN LISTS lines)
    if(line MATCHES "^namespace [a-z_0-9:]+ {.*}[ ]*(//.*)?$")
      continue()
    endif()
    string(REGEX REPLACE "^namespace ([a-z_0-9:]+) {.*" "\\1" name "${line}")
    set(allowed FALSE)
    foreach(base IN LISTS own)
      if(name STREQUAL base)
        set(allowed TRUE)
      endif()
      foreach(word IN LISTS vocabularies)
        if(name STREQUAL "${base}::${word}")
          set(allowed TRUE)
        endif()
      endforeach()
    endforeach()
    if(NOT allowed)
      list(JOIN own " or " expected)
      list(APPEND violations "${source}: namespace ${name}: ${where} is ${expected}")
    endif()
  endforeach()
endforeach()

list(LENGTH violations count)
if(count GREATER 0)
  list(JOIN violations "\n  " listed)
  message(FATAL_ERROR "${count} namespace(s) break the rule:\n  ${listed}")
endif()
message(STATUS "every namespace under src/ follows its folder")
