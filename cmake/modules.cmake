# One static library per folder of src/, linked only along the allowed edges.
#
# Each library sees the headers of its own folder and of the modules it may
# use, and nothing else: its include path is a directory of its own that
# holds one link per visible module (build/module_include/<module>/<dep>), so
# an include across a forbidden edge fails to compile.

set(AD_SRC_DIR "${CMAKE_CURRENT_LIST_DIR}/../src")
cmake_path(NORMAL_PATH AD_SRC_DIR)

# What each module may use directly: the edges of the module graph. A module
# also sees what those modules use, since their headers include it.
set(AD_USES_base)
set(AD_USES_async base)
set(AD_USES_memory base async)
set(AD_USES_model base)
set(AD_USES_format memory model)
set(AD_USES_manifest model)
set(AD_USES_http async memory)
set(AD_USES_fetch http format)
set(AD_USES_output format model)
set(AD_USES_filing fetch format async model)
set(AD_USES_run filing output manifest)
set(AD_USES_main run)

# The modules that define no coroutines: the ones the fuzz targets cover, and
# the ones clang 14 can build with UndefinedBehaviorSanitizer's function check
# (on a coroutine it fails with "Cannot represent a difference across
# sections").
set(AD_PLAIN_MODULES base async memory model format manifest output)

# What each module links beyond the modules (imported targets the including
# project finds).
set(AD_LIBS_base Boost::boost Threads::Threads)
set(AD_LIBS_format PkgConfig::ZSTD)
set(AD_LIBS_http PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)

# The modules `name` sees, itself included, into `out`.
function(ad_module_closure name out)
  set(seen ${name})
  set(todo ${AD_USES_${name}})
  while(todo)
    list(POP_FRONT todo next)
    if(NOT next IN_LIST seen)
      list(APPEND seen ${next})
      list(APPEND todo ${AD_USES_${next}})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Adds the library ad_<name> from src/<name>/*.cc (main.cc, the entry point,
# stays out), linked to the modules it may use and to its AD_LIBS_<name>.
function(ad_module name)
  file(GLOB sources CONFIGURE_DEPENDS "${AD_SRC_DIR}/${name}/*.cc")
  list(FILTER sources EXCLUDE REGEX "/main/main\\.cc$")
  add_library(ad_${name} STATIC ${sources})
  # One translation unit per batch of a module's files: each parses the
  # system headers (Asio, JSON) once instead of once per file.
  set_target_properties(ad_${name} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE 16)
  # Two false alarms of g++ 12 on coroutines. It takes the files a unity
  # source includes for headers, and so warns of every coroutine frame that
  # holds a lambda or a type of an anonymous namespace. And where it inlines
  # the allocation of Asio's coroutine frame, it pairs it with the frame's
  # own operator delete and warns of a mismatch; both go through Asio's
  # frame recycler, so the pairing is right.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(ad_${name} PRIVATE -Wno-subobject-linkage
                                               -Wno-mismatched-new-delete)
  endif()

  set(include_dir "${CMAKE_BINARY_DIR}/module_include/${name}")
  file(REMOVE_RECURSE "${include_dir}")
  file(MAKE_DIRECTORY "${include_dir}")
  ad_module_closure(${name} visible_modules)
  foreach(visible IN LISTS visible_modules)
    file(CREATE_LINK "${AD_SRC_DIR}/${visible}" "${include_dir}/${visible}"
         SYMBOLIC)
  endforeach()
  # PRIVATE: a module's headers reach its users through their own links.
  target_include_directories(ad_${name} PRIVATE "${include_dir}")
  ad_thread_safety(ad_${name})
  if(name IN_LIST AD_PLAIN_MODULES)
    ad_precompiled(ad_${name} PLAIN)
  else()
    ad_precompiled(ad_${name})
  endif()
  target_link_libraries(ad_${name} PUBLIC ${AD_LIBS_${name}})
  if(name STREQUAL "base")
    target_compile_definitions(ad_base PUBLIC
      BOOST_JSON_NO_LIB BOOST_ASIO_NO_DEPRECATED)
  endif()
  foreach(dep IN LISTS AD_USES_${name})
    target_link_libraries(ad_${name} PUBLIC ad_${dep})
  endforeach()
endfunction()

# Under clang, fails the build of `target` (code of src/) on any finding of
# the thread-safety analysis (base/thread_annotations.h).
function(ad_thread_safety target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety
                                             -Werror=thread-safety)
  endif()
endfunction()

# The include path of something outside src/ that may use every module
# (the entry point, tests, benchmarks, fuzz targets).
function(ad_sees_all target)
  target_include_directories(${target} PRIVATE "${AD_SRC_DIR}")
endfunction()
