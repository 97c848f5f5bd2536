# Precompiled headers: the Boost.Asio, Boost.JSON and standard headers that
# most translation units parse, compiled once for src/ and once more, with
# GoogleTest, for the tests. Only system headers go in, so that the module
# edges (modules.cmake) still hold.
#
# On by default for clang only: with g++ 12 they save little (a large
# precompiled header costs about half a second to load in every unit) and
# g++ then reports -Warray-bounds false alarms from inside libstdc++. A build
# without them (AD_PRECOMPILE_HEADERS=OFF, or any g++ build) is how to find a
# source that misses an #include of its own.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(ad_pch_default ON)
else()
  set(ad_pch_default OFF)
endif()
option(AD_PRECOMPILE_HEADERS "Precompile the common system headers"
       ${ad_pch_default})

set(AD_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <cstring> <functional> <memory> <mutex>
  <optional> <string> <string_view> <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <boost/json/parse.hpp> <boost/json/serialize.hpp> <boost/json/value.hpp>)

# Gives `target` the precompiled headers of src/. clang takes a precompiled
# header only with the same libFuzzer coverage flag, so a fuzz build has two:
# one built by ad_base for the modules of AD_PLAIN_MODULES and the fuzz
# targets (pass PLAIN), one built by the first other target for the rest.
function(ad_precompiled target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PLAIN" "" "")
  if(NOT AD_PRECOMPILE_HEADERS)
    return()
  endif()
  set(owner ad_base)
  if(AD_BUILD_FUZZ AND NOT arg_PLAIN)
    get_property(owner GLOBAL PROPERTY AD_PCH_OWNER)
    if(NOT owner)
      set_property(GLOBAL PROPERTY AD_PCH_OWNER ${target})
      set(owner ${target})
    endif()
  endif()
  if(target STREQUAL owner)
    target_precompile_headers(${target} PRIVATE ${AD_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
  if(target STREQUAL "ad_base")
    # Boost.JSON's implementation wants its own configuration first.
    set_source_files_properties("${AD_SRC_DIR}/base/boost_json.cc" PROPERTIES
      SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# Gives the test binary the same headers plus GoogleTest's.
function(ad_precompiled_tests target)
  if(AD_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE ${AD_PCH_HEADERS}
                                                <gtest/gtest.h>)
  endif()
endfunction()
