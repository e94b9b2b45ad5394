// The MCP serving layer. The reading thread parses one JSON-RPC message per line and
// answers everything except tools/call itself, in arrival order; tools/call goes to the
// call pool; list-change notifications go through the tool registry's writer thread.
// The parts, each with its own lock: the line writer (jsonrpc.h), the tool registry
// (tool_registry.h) and the call pool (call_pool.h). This file routes the requests,
// runs a tool call, turns signals into cancellation and holds the life cycle of Serve.
#include "mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "mcp/batch.h"
#include "mcp/call_pool.h"
#include "mcp/jsonrpc.h"
#include "mcp/tool_registry.h"

namespace mcp {
namespace {

using common::Error;
using common::Json;
using common::Result;

constexpr std::size_t kCallQueueSize = 100;
constexpr int kWorkers = 5;
// How long serving waits for calls, cancelled because the client is gone, to return.
constexpr std::chrono::milliseconds kGoneWait{300};

// The longest result text a call may give; a longer one fails the call.
constexpr std::size_t kMaxResultText = std::size_t{64} << 20;

// The tool result of a call that ran out of memory: a tool's failure, not the protocol's.
constexpr std::string_view kNoMemoryResult =
    R"({"content":[{"text":"internal error: out of memory","type":"text"}],"isError":true})";

// Write end of the signal pipe of the Serve that handles signals (-1 when none).
std::atomic<int> gSignalFd{-1};

void onSignal(int) {
  int saved = errno;
  int fd = gSignalFd.load();
  if (fd >= 0) (void)!::write(fd, "s", 1);
  errno = saved;
}

void drainFd(int fd) {
  char b[256];
  while (::read(fd, b, sizeof b) > 0) {
  }
}

// Requested versions the server speaks are echoed; no version means the client
// predates negotiation; anything else gets the newest.
std::string_view negotiateVersion(const Json& params) {
  constexpr std::string_view kLatest = "2025-06-18";
  constexpr std::string_view kDefault = "2025-03-26";
  if (!params.is_object()) return kDefault;
  auto it = params.find("protocolVersion");
  if (it == params.end() || it->is_null()) return kDefault;
  if (!it->is_string()) return kLatest;
  const auto& v = it->get_ref<const std::string&>();
  if (v.empty()) return kDefault;
  if (v == "2025-06-18" || v == "2025-03-26" || v == "2024-11-05") return v;
  return kLatest;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Runs gone on a thread of its own once the reader of a pipe or socket has gone away
// (poll reports POLLERR or POLLHUP), unless destroyed first. Files and terminals are
// not watched: their output has no reader to lose.
class HangupWatch {
 public:
  HangupWatch(int fd, std::function<void()> gone) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    wakeR_ = p[0];
    wakeW_ = p[1];
    thread_ = std::thread([this, fd, gone = std::move(gone)] {
      for (;;) {
        // No events asked for: only the hang-up and error conditions are reported.
        pollfd fds[2] = {{fd, 0, 0}, {wakeR_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) return;
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
          gone();
          return;
        }
      }
    });
  }
  ~HangupWatch() {
    if (thread_.joinable()) {
      (void)!::write(wakeW_, "x", 1);
      thread_.join();
    }
    for (int fd : {wakeR_, wakeW_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  int wakeR_ = -1, wakeW_ = -1;
  std::thread thread_;
};

}  // namespace

struct Server::Impl {
  Impl(std::string name, std::string version)
      : name_(std::move(name)),
        version_(std::move(version)),
        calls_(
            [this](const std::string& id, Json params, const common::Context& ctx) {
              return runCall(id, std::move(params), ctx);
            },
            &serveCtx_, &out_, kWorkers, kCallQueueSize) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      sigR_ = p[0];
      sigW_ = p[1];
    }
    serveCtx_.onCancel([this] {
      calls_.cancelAll();
      reader_.wake();
    });
  }

  // The call pool and the registry end their own threads as they are destroyed.
  ~Impl() {
    serveCtx_.cancel();
    out_.close();
    if (watcher_.joinable()) watcher_.join();
    for (int fd : {sigR_, sigW_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // ---- tool calls ----

  std::string callTool(const std::string& id, Json params, const common::Context& ctx) {
    std::string toolName;
    Json args;
    if (params.is_object()) {
      auto it = params.find("name");
      if (it != params.end() && !it->is_null()) {
        if (!it->is_string()) return errorLine(id, kInvalidParams, "Invalid params: name must be a string");
        toolName = it->get_ref<const std::string&>();
      }
      auto a = params.find("arguments");
      if (a != params.end()) args = std::move(*a);
    } else if (!params.is_null()) {
      return errorLine(id, kInvalidParams, "Invalid params: params must be an object");
    }
    auto tool = tools_.find(toolName);
    if (!tool) return errorLine(id, kInvalidParams, "tool '" + toolName + "' not found: tool not found");
    common::argumentNumbers(args);
    const bool audio = audio_.load();
    CallToolRequest req{std::move(toolName), std::move(args), audio};
    try {
      auto r = tool->handler(ctx, req);
      if (!r.ok()) return errorLine(id, kInternalError, r.error().message());
      if (const std::size_t size = r.value().text.size(); size > kMaxResultText) {
        return toolResultLine(id, ToolResult::error("result too large: the answer is " + std::to_string(size) +
                                                    " bytes, " + std::to_string(size - kMaxResultText) +
                                                    " over the 64 MiB limit"));
      }
      return toolResultLine(id, r.value(), audio);
    } catch (const std::bad_alloc&) {
      return resultLine(id, kNoMemoryResult);
    } catch (const std::exception& e) {
      return errorLine(id, kInternalError, e.what());
    } catch (...) {
      return errorLine(id, kInternalError, "tool handler failed");
    }
  }

  // The call pool's runner: the response line of one call.
  std::string runCall(const std::string& id, Json params, const common::Context& ctx) {
    try {
      return callTool(id, std::move(params), ctx);
    } catch (const std::bad_alloc&) {
      // Building the response itself ran out of memory; the memory is back by now.
      return resultLine(id, kNoMemoryResult);
    }
  }

  // ---- signals ----

  // Turns signals into cancellation. Once one has arrived, serving has `signalGrace_`
  // to end; a reading thread that cannot (blocked writing to a client that does not
  // read) is not waited for: `signalOverdue_` runs instead.
  void watchLoop() {
    using clock = std::chrono::steady_clock;
    bool signalled = false, overdueDone = false;
    clock::time_point deadline{};
    for (;;) {
      int timeout = -1;
      if (signalled && !overdueDone && signalOverdue_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
          overdueDone = true;  // an overdue action that returns is not repeated
          signalOverdue_();
          continue;
        }
        timeout = static_cast<int>(left);
      }
      pollfd p{sigR_, POLLIN, 0};
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return;
      char b[64];
      ssize_t n = ::read(sigR_, b, sizeof b);
      bool quit = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (b[i] == 's') {
          serveCtx_.cancel();
          if (!signalled) deadline = clock::now() + signalGrace_;
          signalled = true;
        }
        if (b[i] == 'q') quit = true;
      }
      if (quit) return;
    }
  }

  // ---- requests ----

  Result<void> handleLine(std::string_view line) {
    try {
      return handleIncoming(line);
    } catch (const std::bad_alloc&) {
      // What the line took is back by now; serving goes on.
      return out_.reply(errorLine("null", kInternalError, "out of memory"));
    }
  }

  Result<void> handleIncoming(std::string_view line) {
    Incoming in = decodeLine(line);
    if (!in.batch) return handleMessage(in.messages.front(), nullptr);
    // One settle more than members: the batch is not written before every member has
    // been handed on, even when the last call finishes first.
    auto batch = std::make_shared<BatchReply>(&out_, in.messages.size() + 1);
    for (Message& m : in.messages) {
      auto r = handleMessage(m, batch);
      if (!r.ok()) return r;
    }
    return replyOutcome(batch->settle(""));
  }

  // Answers one message: on a line of its own, or into the batch it belongs to.
  Result<void> handleMessage(Message& msg, const std::shared_ptr<BatchReply>& batch) {
    // An empty line: no response, which still settles a batch member.
    const auto answer = [&](std::string line) -> Result<void> {
      if (batch) return replyOutcome(batch->settle(std::move(line)));
      if (line.empty()) return {};
      return out_.reply(std::move(line));
    };
    switch (msg.kind) {
      case Message::Kind::kError:
        return answer(std::move(msg.reply));
      case Message::Kind::kNone:
        return answer("");
      case Message::Kind::kNotification:
        handleNotification(msg.method, msg.params);
        return answer("");
      case Message::Kind::kRequest:
        break;
    }
    const std::string& method = msg.method;
    const std::string& id = msg.id;
    if (method == "tools/call") {
      calls_.submit(std::move(msg.id), std::move(msg.params), batch);
      return {};
    }
    if (method == "ping") return answer(resultLine(id, "{}"));
    if (method == "tools/list") return batch ? answer(tools_.listLine(id)) : tools_.replyList(id, &out_);
    if (method == "initialize") {
      tools_.setInitialized(true);
      const std::string_view protocol = negotiateVersion(msg.params);
      audio_ = hasAudio(protocol);
      return answer(resultLine(id, initializeResult(protocol, name_, version_, instructions())));
    }
    for (std::string_view kind : {"prompts", "resources", "logging"}) {
      if (method.size() > kind.size() && startsWith(method, kind) && method[kind.size()] == '/') {
        return answer(errorLine(id, kMethodNotFound, std::string(kind) + " not supported"));
      }
    }
    return answer(errorLine(id, kMethodNotFound, "Method " + method + " not found"));
  }

  void handleNotification(const std::string& method, const Json& params) {
    if (method != "notifications/cancelled" || !params.is_object()) return;
    auto it = params.find("requestId");
    if (it != params.end()) calls_.cancel(*it);
  }

  // ---- life cycle ----

  // Waits for the threads a failed Serve left running.
  void joinThreads() {
    calls_.join();
    tools_.joinNotifier();
    if (watcher_.joinable()) watcher_.join();
  }

  Result<void> serve(int inFd, int outFd, bool handleSignals) {
    if (serveCtx_.cancelled()) return Error(std::string(kCanceled));
    if (!reader_.ok() || sigR_ < 0) return Error("serve: cannot create wake-up pipes");
    bool expected = false;
    if (!serving_.compare_exchange_strong(expected, true)) return Error("serve: already serving");
    joinThreads();
    drainFd(sigR_);

    // A closed output must show up as a write error, not end the process.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);

    out_.open(outFd);
    tools_.setInitialized(false);
    calls_.start();
    tools_.startNotifier(&out_);

    struct sigaction oldInt {}, oldTerm {};
    if (handleSignals) {
      watcher_ = std::thread([this] { watchLoop(); });
      gSignalFd = sigW_;
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGINT, &sa, &oldInt);
      ::sigaction(SIGTERM, &sa, &oldTerm);
    }

    auto r = reader_.read(inFd, serveCtx_, [this](std::string_view line) { return handleLine(line); });
    if (r.ok()) {
      // End of input is not the end of the client: nothing more is read, and every
      // queued and running call answers. A client whose output reader is gone is: its
      // calls are dropped or cancelled, and serving ends within kGoneWait even when a
      // handler ignores its cancellation (its response is then not written).
      HangupWatch watch(outFd, [this] { calls_.clientGone(); });
      if (!calls_.drain(kGoneWait) && serveCtx_.cancelled()) r = Error(std::string(kCanceled));
    }
    if (r.ok()) {
      tools_.stopNotifier();
      tools_.joinNotifier();
    } else {
      // Calls still running are abandoned: cancel them and stop writing.
      out_.close();
      calls_.abandon();
      tools_.stopNotifier();
    }

    if (handleSignals) {
      ::sigaction(SIGINT, &oldInt, nullptr);
      ::sigaction(SIGTERM, &oldTerm, nullptr);
      gSignalFd = -1;
      (void)!::write(sigW_, "q", 1);
      watcher_.join();
    }
    tools_.setInitialized(false);
    serving_ = false;
    return r;
  }

  std::string instructions() EXCLUDES(instructionsMu_) {
    common::MutexLock l(&instructionsMu_);
    return instructions_;
  }

  const std::string name_;
  const std::string version_;
  // Taken alone, for the instant of a copy.
  common::Mutex instructionsMu_;
  std::string instructions_ GUARDED_BY(instructionsMu_);
  std::atomic<bool> serving_{false};
  // Whether the version the last initialize negotiated has audio content items; none
  // negotiated yet: no.
  std::atomic<bool> audio_{false};
  common::Context serveCtx_;  // cancelled by Stop or a signal; stays cancelled

  LineWriter out_;
  LineReader reader_;  // woken on cancellation
  ToolRegistry tools_;

  int sigR_ = -1, sigW_ = -1;  // signal handler -> watcher thread
  std::thread watcher_;
  std::chrono::milliseconds signalGrace_{0};
  std::function<void()> signalOverdue_;  // set before Serve, read by the watcher

  // Last: its workers use the members above, and it is destroyed first.
  CallPool calls_;
};

Server::Server(std::string name, std::string version)
    : impl_(std::make_unique<Impl>(std::move(name), std::move(version))) {}

Server::~Server() = default;

void Server::SetTools(std::vector<ToolEntry> tools) { impl_->tools_.set(std::move(tools)); }

void Server::AddTools(std::vector<ToolEntry> tools) { impl_->tools_.add(std::move(tools)); }

void Server::DeleteTools(const std::vector<std::string>& names) { impl_->tools_.remove(names); }

void Server::SetInstructions(std::string text) {
  common::MutexLock l(&impl_->instructionsMu_);
  impl_->instructions_ = std::move(text);
}

common::Result<void> Server::Serve(int inFd, int outFd, bool handleSignals) {
  return impl_->serve(inFd, outFd, handleSignals);
}

void Server::Stop() { impl_->serveCtx_.cancel(); }

void Server::SetSignalGrace(std::chrono::milliseconds grace, std::function<void()> overdue) {
  impl_->signalGrace_ = grace;
  impl_->signalOverdue_ = std::move(overdue);
}

}  // namespace mcp
