/*
 * Serves the web side of the simulation over HTTP: control endpoints, sign-in pages, an avatar and
 * short-link redirects. Handlers run on the server's threads and reach the rest of the program
 * through the hooks, the directory and the recorder; the short-link table is the state they share
 * with callers, under the mutex. Start registers the routes, binds the port and then launches the
 * listening thread, and Stop ends that thread before destroying the server.
 */
#include "cloud/WebApp.h"

#include <stdexcept>

#include <httplib.h>

#include "cloud/Recorder.h"

namespace cloud::sim {
namespace {

// Works in one pass over the input, so the ampersands it inserts are not escaped again: "a<b"
// becomes "a&lt;b".
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes the title but inserts the body as markup, so callers must escape any request text they
// put in the body.
std::string Page(const std::string& title, const std::string& body) {
  return "<!doctype html><html><head><title>" + Escape(title) + "</title></head><body>" + body +
         "</body></html>";
}

}  // namespace

const std::string& WebApp::AvatarPng() {
  // The length is passed explicitly because the data contains null bytes, at which a plain C
  // string would end. The literal is split after some hex escapes so that a following letter such
  // as 'c' is not read as another hex digit.
  static const std::string png(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\r"
      "IDATx\x9c"
      "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae"
      "B`\x82",
      70);
  return png;
}

WebApp::WebApp(Directory& directory, Recorder& recorder, WebHooks hooks)
    : directory_(directory), recorder_(recorder), hooks_(std::move(hooks)) {}

// Stops the server first, since destroying a joinable thread would terminate the program.
WebApp::~WebApp() { Stop(); }

// The path needs its leading slash and no dashes, as the lookup builds "/abcdefghi"; the target
// has no leading slash, because the redirect adds one. Registering a path again replaces its
// target.
void WebApp::RegisterShortLink(const std::string& path, const std::string& target) {
  std::lock_guard lock(mutex_);
  shortLinks_[path] = target;
}

uint16_t WebApp::Start(const std::string& bind, uint16_t port) {
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& s = *server_;

  s.Get("/_sim/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  s.Get("/_sim/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(hooks_.stateJson(), "application/json");
  });
  auto control = [this](const httplib::Request& req, httplib::Response& res) {
    std::multimap<std::string, std::string> query(req.params.begin(), req.params.end());
    const auto [status, body] = hooks_.control(req.matches[1], query);
    res.status = status;
    res.set_content(body, "text/plain");
  };
  // Routes are tried in the order of registration, so this pattern must come after health and
  // state or it would take their requests.
  s.Post(R"(/_sim/(.+))", control);
  s.Get(R"(/_sim/(.+))", control);

  // Shared by both sign-in routes. It captures only this, so the copies held by the handlers stay
  // valid after Start returns.
  auto signIn = [this](const httplib::Request& req, httplib::Response& res, bool invite) {
    recorder_.Note("web GET " + req.target);
    const std::string scope = req.get_param_value("scope");
    if (!req.has_param("scope") || !req.has_param("quelmid") || !req.has_param("state") ||
        (invite && !req.has_param("code"))) {
      res.status = 400;
      return res.set_content(Page("Bad request", "<p>Missing parameters</p>"), "text/html");
    }
    if (scope == "viewer") {
      res.status = 501;
      return res.set_content(Page("Not implemented", "<p>Viewer sign-in</p>"), "text/html");
    }
    // Names the account to sign in. An invite overrides it below, and when it is empty the visitor
    // gets a form that asks for it.
    std::string email = req.get_param_value("as");
    if (invite) {
      // Unknown codes are refused; the account is the invite's.
      const std::optional<Invite> found = directory_.FindInvite(req.get_param_value("code"));
      if (!found) {
        res.status = 404;
        return res.set_content(Page("Unknown invite", "<p>Unknown invite</p>"), "text/html");
      }
      email = found->email;
    }
    if (email.empty()) {
      // The form has no action, so it submits to the same path. A GET form replaces the query
      // string, hence the hidden fields that carry scope, quelmid and state into the second
      // request.
      return res.set_content(
          Page("Sign in", "<form method=\"get\"><input type=\"hidden\" name=\"scope\" value=\"" +
                              Escape(scope) +
                              "\"><input type=\"hidden\" name=\"quelmid\" value=\"" +
                              Escape(req.get_param_value("quelmid")) +
                              "\"><input type=\"hidden\" name=\"state\" value=\"" +
                              Escape(req.get_param_value("state")) +
                              "\"><input name=\"as\" placeholder=\"e-mail\">"
                              "<button>Sign in</button></form>"),
          "text/html");
    }
    const int status =
        hooks_.completeAuth(req.get_param_value("quelmid"), req.get_param_value("state"), email);
    res.status = status;
    res.set_content(Page(status == 200 ? "Signed in" : "Not signed in",
                         status == 200   ? "<p>Signed in</p>"
                         : status == 404 ? "<p>Unknown device</p>"
                                         : "<p>Device offline</p>"),
                    "text/html");
  };
  s.Get("/user/auth",
        [signIn](const httplib::Request& req, httplib::Response& res) { signIn(req, res, false); });
  s.Get("/user/auth/invite",
        [signIn](const httplib::Request& req, httplib::Response& res) { signIn(req, res, true); });
  s.Get(R"(/avatar/([A-Za-z0-9_-]+)\.png)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(AvatarPng(), "image/png");
  });
  s.Get("/collab", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page("Collaborate", "<p>Zarn collab</p>"), "text/html");
  });
  // Dashes are optional: "/abc-def-ghi" and "/abcdefghi" both look up "/abcdefghi".
  s.Get(R"(/([a-z]{3}-?[a-z]{3}-?[a-z]{3}))",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::string letters;
          for (char c : std::string(req.matches[1])) {
            if (c != '-') letters += c;
          }
          std::string target;
          {
            std::lock_guard lock(mutex_);
            auto it = shortLinks_.find("/" + letters);
            if (it == shortLinks_.end()) {
              res.status = 404;
              return;
            }
            // Copied so that the lock is released before the hook is called.
            target = it->second;
          }
          res.status = 302;
          res.set_header("Location", hooks_.webUrl() + "/" + target);
        });

  // The two calls report differently, one with the port number and the other with a bool; both
  // become the port, or a value not above zero on failure.
  const int bound = port == 0                            ? s.bind_to_any_port(bind.c_str())
                    : s.bind_to_port(bind.c_str(), port) ? port
                                                         : -1;
  // Binding happens on the caller's thread, so a failure can be thrown from here and the port is
  // known before Start returns.
  if (bound <= 0) {
    server_.reset();
    throw std::runtime_error("port " + std::to_string(port) + " on " + bind +
                             " is in use by another program");
  }
  // Set once the listening loop returns, so that Stop does not wait for a loop that has already
  // ended.
  listenDone_ = std::make_shared<std::atomic<bool>>(false);
  // The thread holds a plain pointer to the server, which is why Stop joins before it resets
  // server_.
  thread_ = std::thread([server = server_.get(), done = listenDone_] {
    server->listen_after_bind();
    done->store(true);
  });
  return uint16_t(bound);
}

void WebApp::Stop() {
  // Makes a second Stop, or one without a successful Start, do nothing.
  if (!server_) return;
  // A stop that comes before the listening loop has started would be lost, and the join would
  // wait for ever: wait for the loop (or its end) first.
  while (!listenDone_->load() && !server_->is_running()) std::this_thread::yield();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace cloud::sim
