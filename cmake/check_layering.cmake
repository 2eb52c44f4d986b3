# Checks the direction of use between the source folders, from their
# #include lines: include directories cannot enforce it, because Boost and
# the Python headers sit on the default include path.
#
#   cmake -DROOT=<source dir> -P cmake/check_layering.cmake
#
# Every folder under core/ names the core folders it may include; only the
# server, the task runtime and the Redis client (which owns its sockets and
# I/O thread) may include Boost.Asio or Beast; bindings/ never
# includes socket headers; nothing under core/ includes Python.

# folder -> the core folders its sources may include (itself always allowed)
set(allowed_base "")
set(allowed_http "base;multipart")
set(allowed_settings "base")
set(allowed_app "base;http;settings")
set(allowed_server "base;http;settings;app;multipart;compression;static_files")
set(allowed_compression "base;http")
set(allowed_static_files "base;http;compression")
set(allowed_api "base;http")
set(allowed_tasks "base")
set(allowed_monitor "base;settings")
set(allowed_cache "base;settings;tasks;monitor;redis")
set(allowed_redis "base")
set(allowed_templates "base")
set(allowed_multipart "base")
set(allowed_websocket "base;http;settings;app;server;redis")
# websocket: its sessions run on Beast's websocket::stream over the
# server's sockets, and its routes plug into the server's connection driver;
# its topic bridge carries publishes between processes over the Redis client.
set(asio_folders "server;tasks;redis;websocket")

if(NOT ROOT)
  message(FATAL_ERROR "check_layering: pass -DROOT=<source dir>")
endif()

set(problems "")
file(GLOB_RECURSE core_sources RELATIVE "${ROOT}" "${ROOT}/core/*.hpp" "${ROOT}/core/*.cpp" "${ROOT}/core/*.inc")
foreach(source IN LISTS core_sources)
  string(REGEX MATCH "^core/([^/]+)/" _ "${source}")
  set(folder "${CMAKE_MATCH_1}")
  if(NOT DEFINED allowed_${folder})
    list(APPEND problems "${source}: core/${folder} has no entry in cmake/check_layering.cmake")
    continue()
  endif()
  file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _ "${line}")
    set(target "${CMAKE_MATCH_1}")
    if(target MATCHES "^boost/(asio|beast)" AND NOT folder IN_LIST asio_folders)
      list(APPEND problems "${source}: includes <${target}>; only core/server, core/tasks, core/redis and core/websocket may use Boost.Asio")
    elseif(target MATCHES "^(Python|pyconfig)\\.h$")
      list(APPEND problems "${source}: includes ${target}; the core knows nothing of Python")
    elseif(target MATCHES "^core/([^/]+)/")
      set(used "${CMAKE_MATCH_1}")
      if(NOT used STREQUAL folder AND NOT used IN_LIST allowed_${folder})
        list(APPEND problems "${source}: core/${folder} may not include ${target}")
      endif()
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE binding_sources RELATIVE "${ROOT}" "${ROOT}/bindings/*.hpp" "${ROOT}/bindings/*.cpp")
foreach(source IN LISTS binding_sources)
  file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _ "${line}")
    set(target "${CMAKE_MATCH_1}")
    if(target MATCHES "^(boost/(asio|beast)|sys/socket\\.h|netinet/|arpa/inet\\.h|core/server/(server|runtime|awaitable|wire)\\.hpp)")
      list(APPEND problems "${source}: includes ${target}; the bindings have no socket code")
    elseif(source MATCHES "^bindings/toolkit/" AND target MATCHES "^(core/[^b]|bindings/[^t])")
      list(APPEND problems "${source}: includes ${target}; the toolkit knows nothing of the framework beyond core/base")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "layering check failed:\n  ${text}")
endif()
