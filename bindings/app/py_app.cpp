#include "bindings/app/py_app.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/api/route_handler.hpp"
#include "bindings/app/py_handler.hpp"
#include "bindings/app/py_static.hpp"
#include "bindings/convert/json.hpp"
#include "bindings/settings/py_settings.hpp"
#include "bindings/toolkit/args.hpp"
#include "bindings/toolkit/gil.hpp"
#include "bindings/toolkit/guard.hpp"
#include "bindings/toolkit/native_type.hpp"
#include "bindings/toolkit/poison_mutex.hpp"
#include "bindings/toolkit/text.hpp"
#include "bindings/websocket/py_websocket.hpp"
#include "core/app/app.hpp"
#include "core/base/ascii.hpp"
#include "core/server/listen_options.hpp"
#include "core/server/request_handling.hpp"
#include "core/server/server_run.hpp"
#include "core/server/signals.hpp"
#include "core/websocket/routes.hpp"
#include "core/websocket/socket_run.hpp"
#include "core/websocket/topic_bridge.hpp"

namespace ombrel::py {

namespace {

using AppCell = PoisonMutex<App>;

struct AppParts {
  AppCell cell{"app"};
  /// The typed function routes' records, a list the companion module fills
  /// (for OpenAPI and the allowed methods of a path); made on first use.
  PyRef typed_routes;
  /// The lifecycle hooks, middleware, exception handlers and sessions, kept
  /// by the companion module `ombrel_framework.lifecycle`; made on first use,
  /// so an App that uses none of them serves exactly as before.
  PyRef hooks;
  /// The metrics the test client's requests count into (see direct_server).
  std::shared_ptr<Metrics> direct_metrics;
  /// Whether `mount_routes` ran: the command line and the test client then
  /// leave the class-based routes as the application mounted them.
  bool registry_mounted = false;
};

struct PyApp {
  PyObject_HEAD
  AppParts* parts;  // owned
};

AppCell& cell_of(PyObject* self) { return reinterpret_cast<PyApp*>(self)->parts->cell; }

PyObject* typed_routes_of(PyObject* self) {
  PyRef& records = reinterpret_cast<PyApp*>(self)->parts->typed_routes;
  if (!records) records = PyRef::checked(PyList_New(0));
  return records.get();
}

PyRef lifecycle_function(const char* name) {
  PyRef module = PyRef::checked(PyImport_ImportModule("ombrel_framework.lifecycle"));
  return PyRef::checked(PyObject_GetAttrString(module.get(), name));
}

PyObject* hooks_of(PyObject* self) {
  PyRef& hooks = reinterpret_cast<PyApp*>(self)->parts->hooks;
  if (!hooks) hooks = PyRef::checked(PyObject_CallNoArgs(lifecycle_function("AppHooks").get()));
  return hooks.get();
}

// --- one run of the App's lifecycle ------------------------------------------------
// A run (a `listen`, or a test client's `with` block) starts the hooks: the
// startup runs, and the run's object wraps every route's callable in the
// middleware, the exception handlers and the session, and gives the state
// the startup yielded. Without hooks nothing of this happens.

// The routes of `router` with their callables as `run` wraps them, and its
// not-found handler when it has one.
void wrap_routes(Router& router, PyObject* run) {
  PyRef wrap = PyRef::checked(PyObject_GetAttrString(run, "wrap"));
  PyRef state = PyRef::checked(PyObject_GetAttrString(run, "state"));
  PyRef lifespan = state.get() == Py_None ? PyRef{} : state.copy();
  router.replace_handlers([&](const std::shared_ptr<const Handler>& handler) -> std::shared_ptr<const Handler> {
    const auto* target = dynamic_cast<const PyHandler*>(handler.get());
    if (target == nullptr) return handler;
    PyRef wrapped = PyRef::checked(PyObject_CallOneArg(wrap.get(), target->callable()));
    return std::make_shared<const PyHandler>(std::move(wrapped), target->extras(), lifespan.copy());
  });
  PyRef not_found = PyRef::checked(PyObject_GetAttrString(run, "not_found"));
  if (not_found.get() != Py_None) {
    router.set_not_found(std::make_shared<const PyHandler>(std::move(not_found), RequestExtras{}, lifespan.copy()));
  }
}

// How long the thread in `listen` gives up the interpreter lock between two
// looks at signals and at the server.
constexpr std::chrono::milliseconds kPollInterval{50};

// --- settings read by listen ----------------------------------------------------

// (section, name) of every setting `listen` reads from the App's store.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kListenSettings{{
    {"fingerprint", "enabled"},
    {"server", "reuse_port"},
    {"server", "max_body_bytes"},
    {"server", "head_timeout_ms"},
    {"server", "idle_timeout_ms"},
    {"server", "body_timeout_ms"},
    {"server", "shutdown_grace_ms"},
    {"server", "max_connections"},
    {"server", "threads"},
    {"server", "blocking_threads"},
    {"server", "access_log"},
    {"server", "error_log"},
    {"server", "error_detail"},
    {"server", "upload_spool_bytes"},
    {"server", "upload_dir"},
    {"server", "compression"},
    {"server", "compression_min_bytes"},
    {"server", "compression_level"},
    {"server", "websocket_send_buffer_bytes"},
    {"server", "websocket_ping_ms"},
    {"server", "pubsub_url"},
    {"cache", "prefix"},
    {"cache", "tls_ca_file"},
}};

// The module's `settings` object, loaded from the settings file like any
// reading of it; null when there is none.
SettingsCell* module_settings(PyObject* app_object) {
  PyObject* module = PyType_GetModule(Py_TYPE(app_object));
  if (module == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyRef settings = PyRef::steal(PyObject_GetAttrString(module, "settings"));
  if (!settings) {
    PyErr_Clear();
    return nullptr;
  }
  SettingsCell* cell = settings_cell(settings.get());          // the module keeps the object alive
  if (cell != nullptr) (void)cell->lock()->ensure_loaded({});  // a broken file reads as no file
  return cell;
}

// An App's own store is empty unless code fills it, so each setting `listen`
// reads falls back to the module's `settings` object.
void fill_listen_settings(PyObject* app_object, App& copy) {
  SettingsCell* cell = nullptr;
  Json fallback = Json::object();  // merged once: a merge replaces whole sections
  for (const auto& [section, name] : kListenSettings) {
    const std::string key = std::string(section) + "." + std::string(name);
    if (copy.settings.get(key)) continue;
    if (cell == nullptr && (cell = module_settings(app_object)) == nullptr) break;
    if (std::optional<Json> value = cell->lock()->get(key)) {
      fallback[std::string(section)][std::string(name)] = std::move(*value);
    }
  }
  if (!fallback.empty()) copy.settings.merge_map(fallback);
}

// --- the serving loop ------------------------------------------------------------

// Registers a flag with the process's SIGINT/SIGTERM hook for one `listen`.
class SignalFlag {
 public:
  SignalFlag() {
    if (std::error_code error = signals::register_flag(&raised_)) {
      raise_runtime_error("signal hook: " + error.message());
    }
  }
  ~SignalFlag() { signals::unregister_flag(&raised_); }
  SignalFlag(const SignalFlag&) = delete;
  SignalFlag& operator=(const SignalFlag&) = delete;

  bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

// Stops the run without the interpreter lock, so that handlers waiting for
// it can leave and the run's threads can be joined. A Python exception that
// is set stays set across the wait.
void shut_down(ServerRun& run, std::chrono::milliseconds let_it_finish = {}, std::chrono::milliseconds grace = {}) {
  PyRef pending = take_raised_exception();
  {
    ReleasedGil released;
    if (grace.count() > 0) (void)wait_for_websockets_to_close(grace);
    if (let_it_finish.count() > 0) {
      (void)run.wait_finished(let_it_finish);
      run.announce_shutdown();  // printed here when no worker was free to see the signal
    }
    run.abort_and_shutdown();
  }
  restore_raised_exception(std::move(pending));
}

// The server watches SIGINT and SIGTERM too: after one of them it gets this
// long to print its shutdown line and close its listener by itself.
constexpr std::chrono::milliseconds kSignalledStop{500};

PyRef finish(ServerRun& run) {
  shut_down(run);
  const ServerOutcome outcome = run.outcome().value_or(ServerOutcome{});
  switch (outcome.kind) {
    case ServerOutcome::Kind::failed:
      raise_runtime_error(outcome.error ? outcome.error->to_string() : "server failed");
    case ServerOutcome::Kind::crashed:
      raise_runtime_error("server task: " + outcome.crash);
    case ServerOutcome::Kind::success:
    case ServerOutcome::Kind::cancelled:
      break;
  }
  return PyRef::borrow(Py_None);
}

// Topics follow the App that serves: across processes through the Redis its
// settings name, else within this one.
void bridge_topics(const ListenOptions& options) {
  std::optional<std::string> problem;
  {
    ReleasedGil released;  // replacing a bridge waits for its threads to end
    problem = use_topic_bridge(options.pubsub_url, options.pubsub_prefix, options.pubsub_ca_file);
  }
  if (problem) raise_error(Error::message(*problem));
}

PyRef serve(App app, std::string_view host, std::uint16_t port, PyObject* on_bound) {
  SignalFlag flag;
  RunOptions options;
  // How long a stop waits for handlers and streams still running before it
  // leaves their threads behind: Ctrl+C should not wait for one that never ends.
  auto listen = listen_options(app);
  if (auto* error = std::get_if<Error>(&listen)) raise_error(*error);
  bridge_topics(std::get<ListenOptions>(listen));
  options.shutdown_grace = std::chrono::milliseconds(std::get<ListenOptions>(listen).shutdown_grace_ms);
  auto started = ServerRun::start(std::move(app), std::string(host), port, options);
  if (auto* error = std::get_if<Error>(&started)) raise_error(*error);
  ServerRun& run = *std::get<std::unique_ptr<ServerRun>>(started);
  bool bound_told = on_bound == Py_None;

  for (;;) {
    // The server stops by itself only on a signal, which also reaches the
    // checks below: they come first, so a stop by signal always raises.
    const bool finished = run.finished();
    if (PyErr_CheckSignals() < 0) {  // Python's own SIGINT handling raises KeyboardInterrupt here
      shut_down(run, flag.raised() ? kSignalledStop : std::chrono::milliseconds{}, options.shutdown_grace);
      throw PyErrorAlreadySet{};
    }
    if (flag.raised()) {
      shut_down(run, kSignalledStop, options.shutdown_grace);
      raise(PyExc_KeyboardInterrupt, "Interrupted");
    }
    if (finished) return finish(run);
    if (!bound_told) {
      std::optional<std::uint16_t> bound;
      {
        ReleasedGil released;
        bound = run.wait_bound_port(kPollInterval);  // returns as soon as the bind succeeded or failed
      }
      if (bound) {
        bound_told = true;
        PyRef port_object = PyRef::checked(PyLong_FromUnsignedLong(*bound));
        if (!PyRef::steal(PyObject_CallOneArg(on_bound, port_object.get()))) {
          PyRef raised = take_raised_exception();
          shut_down(run);
          restore_raised_exception(std::move(raised));
          throw PyErrorAlreadySet{};
        }
        continue;
      }
      // Not bound: a bind that failed ends the run, seen at the next pass.
    }
    ReleasedGil released;
    (void)run.wait_finished(kPollInterval);
  }
}

// --- methods -------------------------------------------------------------------

const Signature kConstructor = Signature::constructor(
    "App", {}, "An application: a route table of Python handlers and a settings store of its own.");

const Signature kRoute = Signature::method(
    "App", "route",
    {arg("method"), arg("path"), arg("handler"), keyword_only("raw_body", "False"), keyword_only("uploads", "False"),
     keyword_only("body_stream", "False"), keyword_only("max_body_bytes", "None"), keyword_only("max_files", "1000"),
     keyword_only("max_fields", "1000")},
    "Adds a route. The method is upper-cased; \"{name}\" or \"[name]\" path segments are parameters.\n"
    "The handler is called with the request dict; the first matching route wins. With raw_body=True\n"
    "the dict also holds the body's exact bytes under \"body_bytes\". With uploads=True the body is a\n"
    "form (multipart or urlencoded) parsed as it arrives: \"form\", \"form_lists\" and \"files\" (UploadFile\n"
    "lists), at most max_files files and max_fields other fields. With body_stream=True (an async def\n"
    "handler) \"body_stream\" yields the body's chunks as the handler reads them. max_body_bytes\n"
    "overrides server.max_body_bytes for this route (0: no limit).");

const Signature kListen =
    Signature::method("App", "listen", {arg("host"), arg("port"), keyword_only("on_bound", "None")},
                      "Serves the routes on host:port (a numeric address) until SIGINT or SIGTERM, then raises\n"
                      "KeyboardInterrupt. Routes added while serving are served by the next listen().\n"
                      "on_bound, when given, is called with the bound port once the listener is bound.");

// How a route with `uploads` (or without) takes its body.
BodyPolicy uploads_policy(bool uploads) {
  BodyPolicy body;
  if (uploads) body.mode = BodyPolicy::Mode::form;
  return body;
}

// Whether calling `handler` gives a coroutine, as inspect decides (a
// callable object by its __call__).
bool is_coroutine_function(PyObject* handler) {
  static PyObject* test = nullptr;  // one reference, kept for the process
  if (test == nullptr) {
    PyRef inspect = PyRef::checked(PyImport_ImportModule("inspect"));
    test = PyRef::checked(PyObject_GetAttrString(inspect.get(), "iscoroutinefunction")).release();
  }
  auto says = [](PyObject* candidate) {
    PyRef answer = PyRef::checked(PyObject_CallOneArg(test, candidate));
    return PyObject_IsTrue(answer.get()) == 1;
  };
  if (says(handler)) return true;
  if (PyFunction_Check(handler) || PyMethod_Check(handler)) return false;
  PyRef call = PyRef::steal(PyObject_GetAttrString(handler, "__call__"));
  if (!call) {
    PyErr_Clear();
    return false;
  }
  return says(call.get());
}

PyRef route_impl(PyObject* self, std::string_view method, std::string_view path, PyObject* handler, bool raw_body,
                 bool uploads, bool body_stream, std::optional<std::uint64_t> max_body_bytes, std::uint64_t max_files,
                 std::uint64_t max_fields) {
  if (uploads && body_stream) raise(PyExc_ValueError, "a route takes uploads=True or body_stream=True, not both");
  if (raw_body && (uploads || body_stream)) {
    raise(PyExc_ValueError, "raw_body=True reads the body whole: it cannot be combined with uploads or body_stream");
  }
  if (body_stream && !is_coroutine_function(handler)) {
    raise(PyExc_TypeError, "a body_stream=True route needs an async def handler: the body is read as it awaits");
  }
  BodyPolicy body;
  if (uploads) body.mode = BodyPolicy::Mode::form;
  if (body_stream) body.mode = BodyPolicy::Mode::stream;
  body.max_body_bytes = max_body_bytes;
  body.max_files = max_files;
  body.max_fields = max_fields;
  add_route(self, method, path, handler, RequestExtras{.raw_body = raw_body}, false, body);
  return PyRef::borrow(Py_None);
}

const Signature kMountRoutes =
    Signature::method("App", "mount_routes", {}, "Adds a route for every route of the registered class-based APIs.");

PyRef mount_routes_impl(PyObject* self) {
  reinterpret_cast<PyApp*>(self)->parts->registry_mounted = true;
  mount_registered_routes([self](std::string_view method, std::string_view path, PyObject* handler, bool uploads) {
    add_route(self, method, path, handler, RequestExtras{}, false, uploads_policy(uploads));
  });
  return PyRef::borrow(Py_None);
}

const Signature kMountRegistered = Signature::method(
    "App", "_mount_registered", {},
    "mount_routes() unless it ran on this App already or no class-based route is registered; whether it\n"
    "mounted. What the command line and the test client do, so both serve the same routes.");

PyRef mount_registered_impl(PyObject* self) {
  bool& mounted = reinterpret_cast<PyApp*>(self)->parts->registry_mounted;
  if (mounted) return PyRef::borrow(Py_False);
  // An empty registry mounts nothing, and a class registered later is
  // mounted by the next call.
  mount_registered_routes([self, &mounted](std::string_view method, std::string_view path, PyObject* handler,
                                           bool uploads) {
    add_route(self, method, path, handler, RequestExtras{}, false, uploads_policy(uploads));
    mounted = true;
  });
  return PyRef::borrow(mounted ? Py_True : Py_False);
}

const Signature kWebsocket = Signature::method(
    "App", "websocket",
    {arg("path"), arg("handler"), keyword_only("max_message_bytes", "1048576"), keyword_only("compression", "False"),
     keyword_only("subprotocols", "()"), keyword_only("origins", "None")},
    "Adds a WebSocket route: upgrade requests for the path go to handler, an `async def handler(ws)`.\n"
    "A larger message than max_message_bytes closes with 1009; compression offers permessage-deflate;\n"
    "subprotocols lists those a handler may accept; origins, when given, refuses (403) any other Origin.");

PyRef websocket_impl(PyObject* self, std::string_view path, PyObject* handler, std::uint64_t max_message_bytes,
                     bool compression, std::optional<std::vector<std::string>> subprotocols,
                     std::optional<std::vector<std::string>> origins) {
  WebSocketRouteOptions options;
  options.max_message_bytes = max_message_bytes;
  options.compression = compression;
  if (subprotocols) options.subprotocols = std::move(*subprotocols);
  options.origins = std::move(origins);
  auto target = websocket_handler(handler);
  add_websocket_route(*cell_of(self).lock(), path, std::move(options), std::move(target));
  return PyRef::borrow(Py_None);
}

const Signature kPublish = Signature::method(
    "App", "publish", {arg("topic"), arg("message")},
    "Sends message (str: text, bytes: binary, else its JSON text) to every WebSocket of this process\n"
    "subscribed to topic; returns how many took it. With server.pubsub_url set, sends it through that\n"
    "Redis to the subscribers of every process instead and returns how many processes received it\n"
    "(0 when Redis is unreachable: the publish is lost and logged). Callable from any thread.");

PyRef publish_impl(PyObject*, std::string_view topic, PyObject* message) { return publish_message(topic, message); }

const Signature kServeSocket = Signature::method(
    "App", "_serve_socket", {arg("fd")},
    "Serves one request on fd, a connected TCP socket it takes over, on a thread of its own: a\n"
    "WebSocket upgrade runs as a server would run it. What the test client's websocket_connect does.");

PyRef serve_socket_impl(PyObject* self, unsigned int fd);

PyRef listen_impl(PyObject* self, std::string_view host, std::uint16_t port, PyObject* on_bound) {
  App copy = *cell_of(self).lock();  // shares the handlers; later routes are not served by this run
  fill_listen_settings(self, copy);
  PyObject* hooks = reinterpret_cast<PyApp*>(self)->parts->hooks.get();
  if (hooks == nullptr) return serve(std::move(copy), host, port, on_bound);

  // The startup runs before the port is bound; one that raises leaves it free.
  PyRef run = PyRef::checked(PyObject_CallMethod(hooks, "start", "O", self));
  try {
    wrap_routes(copy.router, run.get());
    PyRef served = serve(std::move(copy), host, port, on_bound);
    PyRef stopped = PyRef::checked(PyObject_CallMethod(run.get(), "stop", nullptr));
    return served;
  } catch (const PyErrorAlreadySet&) {
    // The shutdown runs after the connections drained, the exception that
    // ended the run (KeyboardInterrupt) kept; one the shutdown raises is
    // chained to it.
    PyRef pending = take_raised_exception();
    PyRef stopped = PyRef::steal(PyObject_CallMethod(run.get(), "stop", nullptr));
    if (!stopped) {
      PyRef failure = take_raised_exception();
      PyException_SetContext(failure.get(), pending.release());
      restore_raised_exception(std::move(failure));
      throw;
    }
    restore_raised_exception(std::move(pending));
    throw;
  }
}

const Signature kHandleDirect = Signature::method(
    "App", "handle_direct",
    {arg("method"), arg("target"), arg("headers"), arg("body"), keyword_only("raise_exceptions", "False")},
    "Answers one request without a socket, exactly as listen() would: (status, [(name, value)], body).\n"
    "The target is \"/path?query\"; the header list holds every line the server would write.\n"
    "With raise_exceptions=True a handler's exception is raised here instead of answered.");

PyRef direct_response_to_py(const DirectResponse& response) {
  PyRef headers = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(response.headers.size())));
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    const auto& [name, value] = response.headers[i];
    PyObject* pair = Py_BuildValue("(s#s#)", name.data(), static_cast<Py_ssize_t>(name.size()), value.data(),
                                   static_cast<Py_ssize_t>(value.size()));
    if (pair == nullptr) throw PyErrorAlreadySet{};
    PyList_SET_ITEM(headers.get(), static_cast<Py_ssize_t>(i), pair);  // steals the new pair
  }
  PyRef body =
      PyRef::checked(PyBytes_FromStringAndSize(response.body.data(), static_cast<Py_ssize_t>(response.body.size())));
  return PyRef::checked(Py_BuildValue("(iOO)", static_cast<int>(response.status), headers.get(), body.get()));
}

// What answers a request without a socket: a copy of the routes (which keeps
// the handlers alive while the request runs) and the options, read as
// `listen` reads them.
struct DirectServer {
  Router router;
  ListenOptions options;
};

DirectServer direct_server(PyObject* self) {
  App copy = *cell_of(self).lock();
  fill_listen_settings(self, copy);
  if (PyObject* hooks = reinterpret_cast<PyApp*>(self)->parts->hooks.get()) {
    // The run a test client's `with` block started, or one whose startup
    // has not run (no lifespan state), as a client outside a block sees it.
    PyRef run = PyRef::checked(PyObject_CallMethod(hooks, "direct_run", "O", self));
    wrap_routes(copy.router, run.get());
  }
  auto options = listen_options(copy);
  if (auto* error = std::get_if<Error>(&options)) raise_error(*error);
  ListenOptions& chosen = std::get<ListenOptions>(options);
  bridge_topics(chosen);
  if (chosen.metrics) {
    // The test client's requests add up, as a server's do, while the routes stay the same.
    std::shared_ptr<Metrics>& kept = reinterpret_cast<PyApp*>(self)->parts->direct_metrics;
    if (kept && kept->path() == chosen.metrics->path() && kept->routes() == copy.router.routes().size()) {
      chosen.metrics = kept;
    } else {
      kept = chosen.metrics;
    }
  }
  return DirectServer{std::move(copy.router), std::move(chosen)};
}

PyRef serve_socket_impl(PyObject* self, unsigned int fd) {
  DirectServer server = direct_server(self);
  serve_socket_in_background(std::move(server.router), std::move(server.options), static_cast<int>(fd));
  return PyRef::borrow(Py_None);
}

// Raises the handler's exception kept with a direct answer, when there is one.
void raise_kept_exception(const DirectResponse& response) {
  if (!response.failure) return;
  PyObject* exception = kept_exception(*response.failure);
  restore_raised_exception(PyRef::borrow(exception));
  throw PyErrorAlreadySet{};
}

[[noreturn]] void raise_stream_failure(const std::string& failure) {
  raise_runtime_error("the streamed body failed after its head: " + failure);
}

PyRef handle_direct_impl(PyObject* self, std::string_view method, std::string_view target, HeaderList headers,
                         std::string_view body, bool raise_exceptions) {
  const DirectServer server = direct_server(self);
  DirectRequest request{std::string(method), std::string(target), std::move(headers), std::string(body)};
  DirectResponse response;
  {
    // Handler steps take the interpreter lock themselves; an async handler
    // finishes on the event loop's thread, which needs it too.
    ReleasedGil released;
    response = handle_direct(server.router, server.options, std::move(request), raise_exceptions);
  }
  raise_kept_exception(response);
  if (response.stream_failure) raise_stream_failure(*response.stream_failure);
  return direct_response_to_py(response);
}

// --- typed function routes ---------------------------------------------------------
// Signatures are read, parameters bound and results shaped by the companion
// module `ombrel_framework.typed_routes`; these methods are its entry points.

PyRef typed_routes_function(const char* name) {
  PyRef module = PyRef::checked(PyImport_ImportModule("ombrel_framework.typed_routes"));
  return PyRef::checked(PyObject_GetAttrString(module.get(), name));
}

PyRef bool_object(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef route_decorator(PyObject* self, PyObject* methods, std::string_view path, PyObject* status, PyObject* tags,
                      PyObject* summary, PyObject* description, bool deprecated, PyObject* response_model) {
  PyRef decorator = typed_routes_function("route_decorator");
  PyRef path_object = text_to_py(path);
  PyRef deprecated_object = bool_object(deprecated);
  PyObject* args[] = {self,        typed_routes_of(self),   methods,       path_object.get(), status, tags, summary,
                      description, deprecated_object.get(), response_model};
  return PyRef::checked(PyObject_Vectorcall(decorator.get(), args, std::size(args), nullptr));
}

#define OMBREL_DECORATOR_DOC(verb)                                        \
  "Decorates a function as the " verb                                     \
  " route at `path`: its parameters are bound from the path, the query\n" \
  "or the JSON body and the headers by their annotations; values that do not fit answer 422."

Signature verb_signature(const char* name, std::string_view doc) {
  return Signature::method("App", name,
                           {arg("path"), keyword_only("status", "None"), keyword_only("tags", "None"),
                            keyword_only("summary", "None"), keyword_only("description", "None"),
                            keyword_only("deprecated", "False"), keyword_only("response_model", "None")},
                           doc);
}

template <const char* Verb>
PyRef verb_impl(PyObject* self, std::string_view path, PyObject* status, PyObject* tags, PyObject* summary,
                PyObject* description, bool deprecated, PyObject* response_model) {
  PyRef methods = PyRef::checked(Py_BuildValue("(s)", Verb));
  return route_decorator(self, methods.get(), path, status, tags, summary, description, deprecated, response_model);
}

constexpr char kGetVerb[] = "GET";
constexpr char kPostVerb[] = "POST";
constexpr char kPutVerb[] = "PUT";
constexpr char kPatchVerb[] = "PATCH";
constexpr char kDeleteVerb[] = "DELETE";

const Signature kGet = verb_signature("get", OMBREL_DECORATOR_DOC("GET") "\nA GET route also answers HEAD.");
const Signature kPost = verb_signature("post", OMBREL_DECORATOR_DOC("POST"));
const Signature kPut = verb_signature("put", OMBREL_DECORATOR_DOC("PUT"));
const Signature kPatch = verb_signature("patch", OMBREL_DECORATOR_DOC("PATCH"));
const Signature kDelete = verb_signature("delete", OMBREL_DECORATOR_DOC("DELETE"));

const Signature kApiRoute = Signature::method(
    "App", "api_route",
    {arg("path"), arg("methods"), keyword_only("status", "None"), keyword_only("tags", "None"),
     keyword_only("summary", "None"), keyword_only("description", "None"), keyword_only("deprecated", "False"),
     keyword_only("response_model", "None")},
    "Decorates a function as a typed route at `path` for each of `methods` (a sequence of str); see get().");

PyRef api_route_impl(PyObject* self, std::string_view path, PyObject* methods, PyObject* status, PyObject* tags,
                     PyObject* summary, PyObject* description, bool deprecated, PyObject* response_model) {
  return route_decorator(self, methods, path, status, tags, summary, description, deprecated, response_model);
}

const Signature kOpenapi =
    Signature::method("App", "openapi", {arg("title", "'Ombrel API'"), arg("version", "'0.1.0'")},
                      "An OpenAPI 3.1.0 document of the typed function routes and the registered class-based APIs.");

PyRef openapi_impl(PyObject* self, std::optional<std::string_view> title, std::optional<std::string_view> version) {
  PyRef document = typed_routes_function("openapi_document");
  PyRef title_object = text_to_py(title.value_or("Ombrel API"));
  PyRef version_object = text_to_py(version.value_or("0.1.0"));
  PyObject* args[] = {self, typed_routes_of(self), title_object.get(), version_object.get()};
  return PyRef::checked(PyObject_Vectorcall(document.get(), args, std::size(args), nullptr));
}

const Signature kAddTypedRoute = Signature::method(
    "App", "_add_typed_route", {arg("method"), arg("path"), arg("handler"), keyword_only("uploads", "False")},
    "Adds a route whose request dict also holds \"body_bytes\" and \"query_string\", and\n"
    "whose path answers 405 with \"Allow\" for the methods no route has; with uploads=True its\n"
    "body is read as a form.");

PyRef add_typed_route_impl(PyObject* self, std::string_view method, std::string_view path, PyObject* handler,
                           bool uploads) {
  add_route(self, method, path, handler, RequestExtras{.raw_body = true, .query_string = true}, true,
            uploads_policy(uploads));
  return PyRef::borrow(Py_None);
}

// --- lifecycle, middleware, errors and sessions ------------------------------------
// Kept by the companion module `ombrel_framework.lifecycle`; these methods
// hand their arguments on (None where one is left out).

PyRef forward_to_hooks(PyObject* self, const char* name, std::initializer_list<PyObject*> args) {
  PyRef method = PyRef::checked(PyObject_GetAttrString(hooks_of(self), name));
  return PyRef::checked(PyObject_Vectorcall(method.get(), std::data(args), args.size(), nullptr));
}

const Signature kLifespan = Signature::method(
    "App", "lifespan", {arg("factory")},
    "Registers `factory(app)`, a context manager factory (async or sync): each serving process enters\n"
    "it before binding its port and leaves it after the connections drained. A dict it yields is\n"
    "every request's state[\"lifespan\"]. Returns the factory (a decorator).");

PyRef lifespan_impl(PyObject* self, PyObject* factory) { return forward_to_hooks(self, "add_lifespan", {factory}); }

const Signature kOnStartup = Signature::method(
    "App", "on_startup", {arg("hook")},
    "Registers a callable (sync or async) run before the port is bound; one that raises stops\n"
    "listen() with that exception. Returns the hook (a decorator).");

PyRef on_startup_impl(PyObject* self, PyObject* hook) { return forward_to_hooks(self, "add_startup", {hook}); }

const Signature kOnShutdown =
    Signature::method("App", "on_shutdown", {arg("hook")},
                      "Registers a callable (sync or async) run once the server stopped and its connections\n"
                      "drained, before listen() raises KeyboardInterrupt. Returns the hook (a decorator).");

PyRef on_shutdown_impl(PyObject* self, PyObject* hook) { return forward_to_hooks(self, "add_shutdown", {hook}); }

const Signature kMiddleware = Signature::method(
    "App", "middleware", {arg("middleware")},
    "Adds a middleware around every route: mw(request, call_next), or an object with\n"
    "dispatch(request, call_next); the first added is the outermost. Returns it (a decorator).");

PyRef middleware_impl(PyObject* self, PyObject* middleware) {
  return forward_to_hooks(self, "add_middleware", {middleware});
}

const Signature kExceptionHandler = Signature::method(
    "App", "exception_handler", {arg("key"), arg("handler", "None")},
    "Answers exceptions of the class `key` (the most specific class of an exception's MRO wins),\n"
    "or the framework's own answer of the int status `key` (404, 500), with handler(request, exc).\n"
    "Without a handler, returns a decorator.");

PyRef exception_handler_impl(PyObject* self, PyObject* key, PyObject* handler) {
  return forward_to_hooks(self, "add_exception_handler", {key, handler});
}

const Signature kSessions = Signature::method(
    "App", "sessions",
    {arg("secret"), keyword_only("cookie", "'session'"), keyword_only("max_age", "1209600"),
     keyword_only("samesite", "'lax'"), keyword_only("https_only", "False")},
    "Gives every request a session dict, state[\"session\"], kept in a cookie signed with\n"
    "HMAC-SHA256 and written back when it changed. The secret needs 32 bytes or more.");

PyRef sessions_impl(PyObject* self, PyObject* secret, PyObject* cookie, PyObject* max_age,
                    std::optional<PyObject*> samesite, bool https_only) {
  PyRef https = bool_object(https_only);
  // None is a value here (no SameSite attribute); left out means "lax".
  PyRef same = samesite ? PyRef::borrow(*samesite) : text_to_py("lax");
  return forward_to_hooks(self, "set_sessions", {secret, cookie, max_age, same.get(), https.get()});
}

// --- CORS ---------------------------------------------------------------------------
// Kept natively: preflights are answered by the server with no Python call.

const Signature kCors = Signature::method(
    "App", "cors",
    {arg("allow_origins"), keyword_only("allow_methods", "('GET', 'POST', 'PUT', 'PATCH', 'DELETE')"),
     keyword_only("allow_headers", "()"), keyword_only("allow_credentials", "False"),
     keyword_only("expose_headers", "()"), keyword_only("max_age", "600")},
    "Lets the browser pages of `allow_origins` (exact \"scheme://host[:port]\" texts, or \"*\") call\n"
    "this App: the server answers their preflights itself and marks responses to them.");

std::vector<std::string> origins_argument(PyObject* given) {
  static const Param param{"allow_origins"};
  if (PyUnicode_Check(given)) return {std::string(utf8_view(given))};
  if (!StrSeq::matches(given)) raise_argument_type_error(param, {}, "str or a sequence of str", given);
  return StrSeq::from(given, param);
}

std::vector<std::string> mapped(std::vector<std::string> names, char (*map)(char) noexcept) {
  for (std::string& name : names) std::transform(name.begin(), name.end(), name.begin(), map);
  return names;
}

PyRef cors_impl(PyObject* self, PyObject* allow_origins, std::optional<std::vector<std::string>> allow_methods,
                std::optional<std::vector<std::string>> allow_headers, bool allow_credentials,
                std::optional<std::vector<std::string>> expose_headers, std::uint64_t max_age) {
  CorsPolicy policy;
  for (std::string& origin : origins_argument(allow_origins)) {
    if (origin == "*") {
      policy.any_origin = true;
    } else {
      policy.origins.push_back(std::move(origin));
    }
  }
  policy.methods = mapped(allow_methods.value_or(std::vector<std::string>{"GET", "POST", "PUT", "PATCH", "DELETE"}),
                          ascii_upper);
  for (std::string& name : mapped(allow_headers.value_or(std::vector<std::string>{}), ascii_lower)) {
    if (name == "*") {
      policy.any_header = true;
    } else {
      policy.headers.push_back(std::move(name));
    }
  }
  policy.credentials = allow_credentials;
  policy.expose = expose_headers.value_or(std::vector<std::string>{});
  policy.max_age = max_age;
  if (std::optional<std::string> problem = cors_policy_error(policy)) {
    PyErr_SetString(PyExc_ValueError, problem->c_str());
    throw PyErrorAlreadySet{};
  }
  cell_of(self).lock()->cors = std::make_shared<const CorsPolicy>(std::move(policy));
  return PyRef::borrow(Py_None);
}

// --- static files -------------------------------------------------------------------

const Signature kStatic = Signature::method(
    "App", "static",
    {arg("prefix"), arg("directory"), keyword_only("index", "'index.html'"), keyword_only("max_age", "None"),
     keyword_only("precompressed", "True")},
    "Serves the files of `directory` under `prefix` natively (no Python call per request, no middleware):\n"
    "ETag, Last-Modified, conditional and Range requests, `index` for a directory, \"Cache-Control:\n"
    "public, max-age=N\" with max_age, and name.br / name.gz to clients that accept them when\n"
    "precompressed. Paths are resolved beneath the directory; anything else under the prefix answers 404.");

PyRef static_impl(PyObject* self, std::string_view prefix, PyObject* directory, std::optional<std::string_view> index,
                  std::optional<std::uint64_t> max_age, bool precompressed) {
  std::shared_ptr<const Handler> mount = static_mount_handler(prefix, directory, index, max_age, precompressed);
  auto app = cell_of(self).lock();
  app->router.mount("GET", prefix, mount, true);
  app->router.mount("HEAD", prefix, std::move(mount), true);
  return PyRef::borrow(Py_None);
}

// --- metrics ---------------------------------------------------------------------------

const Signature kMetrics = Signature::method(
    "App", "metrics", {arg("path", "'/metrics'")},
    "Counts requests natively (by method, route pattern and status, with a latency histogram per\n"
    "pattern) and serves them at `path` in Prometheus text, with no Python call per request.");

PyRef metrics_impl(PyObject* self, std::optional<std::string_view> path) {
  const std::string_view where = path.value_or("/metrics");
  if (where.empty() || where.front() != '/') {
    PyErr_Format(PyExc_ValueError, "the metrics path must start with '/', not '%s'", std::string(where).c_str());
    throw PyErrorAlreadySet{};
  }
  cell_of(self).lock()->metrics_path = std::string(where);
  return PyRef::borrow(Py_None);
}

const Signature kLifecycleHooks =
    Signature::method("App", "_lifecycle_hooks", {}, "The App's lifecycle hooks (the test client starts a run).");

PyRef lifecycle_hooks_impl(PyObject* self) { return PyRef::borrow(hooks_of(self)); }

// --- the test client's pull interface ------------------------------------------
// `open_direct` answers up to the head; a streamed body comes with a function
// whose self is a capsule owning the body's reader: each call runs the
// producer's next step on the calling thread (without the interpreter lock,
// which the step takes itself) and gives the piece, None at the end.

constexpr const char* kDirectBodyCapsule = "ombrel.direct_body";

struct DirectBodyCell {
  DirectBody body;
  bool busy = false;  // a read or close is running (on another thread)
};

void delete_direct_body(PyObject* capsule) {
  auto* cell = static_cast<DirectBodyCell*>(PyCapsule_GetPointer(capsule, kDirectBodyCapsule));
  if (cell == nullptr) {
    PyErr_Clear();
    return;
  }
  delete cell;  // dropping the producer lets its generator close as it is collected
}

PyRef pull_direct_impl(PyObject* capsule, bool close) {
  auto* cell = static_cast<DirectBodyCell*>(PyCapsule_GetPointer(capsule, kDirectBodyCapsule));
  if (cell == nullptr) throw PyErrorAlreadySet{};
  if (cell->busy) raise_runtime_error("the streamed body is being read on another thread");
  cell->busy = true;
  std::optional<std::string> piece;
  {
    ReleasedGil released;
    if (close) {
      cell->body.close();
    } else {
      piece = cell->body.next();
    }
  }
  cell->busy = false;
  if (piece) {
    return PyRef::checked(PyBytes_FromStringAndSize(piece->data(), static_cast<Py_ssize_t>(piece->size())));
  }
  if (!close && cell->body.failure()) raise_stream_failure(*cell->body.failure());
  return PyRef::borrow(Py_None);
}

const Signature kPullDirect("pull", {arg("close", "False")},
                            "The next piece of the body as bytes, None at its end; close=True closes the producer.");
PyMethodDef pull_direct_def = method_def<kPullDirect, pull_direct_impl, StrictBool>();

const Signature kOpenDirect = Signature::method(
    "App", "open_direct",
    {arg("method"), arg("target"), arg("headers"), arg("body"), keyword_only("raise_exceptions", "False")},
    "handle_direct() up to the head: (status, [(name, value)], body, pull). A streamed body comes as\n"
    "b\"\" and pull(), which gives its next piece (None at the end) and pull(close=True) closes it;\n"
    "any other body comes whole, with pull None.");

PyRef open_direct_impl(PyObject* self, std::string_view method, std::string_view target, HeaderList headers,
                       std::string_view body, bool raise_exceptions) {
  const DirectServer server = direct_server(self);
  DirectRequest request{std::string(method), std::string(target), std::move(headers), std::string(body)};
  DirectStart start;
  {
    ReleasedGil released;
    start = start_direct(server.router, server.options, std::move(request), raise_exceptions);
  }
  raise_kept_exception(start.response);
  PyRef head = direct_response_to_py(start.response);
  PyRef pull = PyRef::borrow(Py_None);
  if (start.body) {
    auto* cell = new DirectBodyCell{std::move(*start.body)};
    PyRef capsule = PyRef::steal(PyCapsule_New(cell, kDirectBodyCapsule, delete_direct_body));
    if (!capsule) {
      delete cell;
      throw PyErrorAlreadySet{};
    }
    pull = PyRef::checked(PyCFunction_New(&pull_direct_def, capsule.get()));
  }
  return PyRef::checked(Py_BuildValue("(OOOO)", PyTuple_GET_ITEM(head.get(), 0), PyTuple_GET_ITEM(head.get(), 1),
                                      PyTuple_GET_ITEM(head.get(), 2), pull.get()));
}

PyMethodDef app_methods[] = {
    method_def<kGet, verb_impl<kGetVerb>, Str, Object, Object, Object, Object, StrictBool, Object>(),
    method_def<kPost, verb_impl<kPostVerb>, Str, Object, Object, Object, Object, StrictBool, Object>(),
    method_def<kPut, verb_impl<kPutVerb>, Str, Object, Object, Object, Object, StrictBool, Object>(),
    method_def<kPatch, verb_impl<kPatchVerb>, Str, Object, Object, Object, Object, StrictBool, Object>(),
    method_def<kDelete, verb_impl<kDeleteVerb>, Str, Object, Object, Object, Object, StrictBool, Object>(),
    method_def<kApiRoute, api_route_impl, Str, Object, Object, Object, Object, Object, StrictBool, Object>(),
    method_def<kOpenapi, openapi_impl, Opt<Str>, Opt<Str>>(),
    method_def<kAddTypedRoute, add_typed_route_impl, Str, Str, Object, StrictBool>(),
    method_def<kHandleDirect, handle_direct_impl, Str, Str, StrPairSeq, Bytes, StrictBool>(),
    method_def<kOpenDirect, open_direct_impl, Str, Str, StrPairSeq, Bytes, StrictBool>(),
    method_def<kRoute, route_impl, Str, Str, Object, StrictBool, StrictBool, StrictBool, Opt<U64>, Default<U64, 1000ul>,
               Default<U64, 1000ul>>(),
    method_def<kWebsocket, websocket_impl, Str, Object, Default<U64, 1048576ul>, StrictBool, Opt<StrSeq>, Opt<StrSeq>>(),
    method_def<kPublish, publish_impl, Str, Object>(),
    method_def<kServeSocket, serve_socket_impl, U32>(),
    method_def<kMountRegistered, mount_registered_impl>(),
    method_def<kListen, listen_impl, Str, U16, Object>(),
    method_def<kMountRoutes, mount_routes_impl>(),
    method_def<kLifespan, lifespan_impl, Object>(),
    method_def<kOnStartup, on_startup_impl, Object>(),
    method_def<kOnShutdown, on_shutdown_impl, Object>(),
    method_def<kMiddleware, middleware_impl, Object>(),
    method_def<kExceptionHandler, exception_handler_impl, Object, Object>(),
    method_def<kSessions, sessions_impl, Object, Object, Object, Opt<Object>, StrictBool>(),
    method_def<kCors, cors_impl, Object, Opt<StrSeq>, Opt<StrSeq>, StrictBool, Opt<StrSeq>, Default<U64, 600ul>>(),
    method_def<kMetrics, metrics_impl, Opt<Str>>(),
    method_def<kStatic, static_impl, Str, Object, IndexName, Opt<U64>, Default<StrictBool, true>>(),
    method_def<kLifecycleHooks, lifecycle_hooks_impl>(),
    {nullptr, nullptr, 0, nullptr},
};

PyRef construct(PyTypeObject* type) {
  PyRef object = PyRef::checked(type->tp_alloc(type, 0));
  reinterpret_cast<PyApp*>(object.get())->parts = new AppParts;
  return object;
}

// --- garbage collection -----------------------------------------------------------
// An App holds its handlers' callables, and a handler is often a bound method
// of an object that holds the App: the collector must see those references.

// Handlers shared with a running server's copy are that server's too: they
// are reported to nobody, so the collector takes them for reachable. The
// WebSocket table is shared whole (a server keeps the App's table).
int app_traverse(PyObject* self, visitproc visit, void* arg) {
  int status = 0;
  (void)cell_of(self).try_visit([&](App& app) {
    for (const Route& route : app.router.routes()) {
      if (status != 0 || route.handler.use_count() != 1) continue;
      if (const auto* target = dynamic_cast<const PyHandler*>(route.handler.get())) {
        if (target->callable() != nullptr) status = visit(target->callable(), arg);
      }
    }
    for (const WebSocketHandler* handler : websocket_handlers_held_alone(app)) {
      if (status != 0) break;
      if (PyObject* callable = websocket_handler_callable(*handler)) status = visit(callable, arg);
    }
  });
  if (status != 0) return status;
  Py_VISIT(reinterpret_cast<PyApp*>(self)->parts->typed_routes.get());
  Py_VISIT(reinterpret_cast<PyApp*>(self)->parts->hooks.get());
  Py_VISIT(Py_TYPE(self));  // heap types are owned by their instances
  return 0;
}

int app_clear(PyObject* self) {
  Router dropped;  // released after the lock: dropping a callable may run any Python code
  std::shared_ptr<const ConnectionUpgrade> dropped_upgrades;
  (void)cell_of(self).try_visit([&](App& app) {
    std::swap(dropped, app.router);
    std::swap(dropped_upgrades, app.upgrades);
  });
  PyRef records = std::move(reinterpret_cast<PyApp*>(self)->parts->typed_routes);
  PyRef hooks = std::move(reinterpret_cast<PyApp*>(self)->parts->hooks);
  return 0;
}

PyType_Slot app_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tuple_new<kConstructor, construct>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owning<PyApp, &PyApp::parts>)},
    {Py_tp_traverse, reinterpret_cast<void*>(app_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(app_clear)},
    {Py_tp_methods, app_methods},
    {Py_tp_doc, const_cast<char*>(kConstructor.doc())},
    {0, nullptr},
};

// Reported as built-in, like Settings; not a base type.
PyType_Spec app_spec = {
    "builtins.App", sizeof(PyApp), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, app_slots,
};

}  // namespace

void add_route(PyObject* app, std::string_view method, std::string_view path, PyObject* handler, bool raw_body) {
  add_route(app, method, path, handler, RequestExtras{.raw_body = raw_body});
}

void add_route(PyObject* app, std::string_view method, std::string_view path, PyObject* handler, RequestExtras extras,
               bool lists_methods, BodyPolicy body) {
  auto target = std::make_shared<const PyHandler>(PyRef::borrow(handler), extras);
  cell_of(app).lock()->router.route(method, path, std::move(target), lists_methods, body);
}

PyRef make_app_type(PyObject* module) { return make_type(module, app_spec, vectorcall_new<kConstructor, construct>); }

}  // namespace ombrel::py
