#include "lib/redis/redis.h"

#include <sys/socket.h>

#include <charconv>
#include <map>
#include <mutex>

#include <hiredis/hiredis.h>

#include "base/sigpipe.h"
#include "base/strings.h"
#include "base/url.h"

namespace tavmo::redis {

namespace {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Conn = std::unique_ptr<redisContext, ContextFree>;

timeval toTimeval(base::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) us = 0;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

base::Error ctxError(const base::Context& ctx) {
  base::Status st = ctx.Err();
  return st ? base::Error(base::kErrCanceled) : st.error();
}

}  // namespace

struct Client::State {
  Options opts;
  std::mutex mu;
  std::vector<Conn> idle;
  std::map<std::string, std::string, std::less<>> shas;  // script text -> digest

  base::Result<Conn> dial() {
    // hiredis writes with write(): a server gone raises SIGPIPE otherwise.
    base::PipeSignalBlock pipeSignal;
    timeval tv = toTimeval(opts.dial_timeout);
    Conn c(redisConnectWithTimeout(opts.host.c_str(), opts.port, tv));
    if (!c) return base::Fail("redis: dial: out of memory");
    if (c->err) return base::Fail(base::Errorf("redis: dial {}:{}: {}", opts.host, opts.port, c->errstr));
    timeval io = toTimeval(opts.io_timeout);
    redisSetTimeout(c.get(), io);
    auto simple = [&](const Args& args) -> base::Status {
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      auto* r = static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
      if (!r) return base::Fail(base::Errorf("redis: {}", c->errstr));
      Reply rep = convert(r);
      freeReplyObject(r);
      if (rep.IsError()) return base::Fail(base::Errorf("redis: {}", rep.str));
      return base::Ok();
    };
    if (!opts.password.empty()) {
      Args auth = opts.username.empty() ? Args{"AUTH", opts.password} : Args{"AUTH", opts.username, opts.password};
      if (auto st = simple(auth); !st) return base::Fail(base::Wrap(st.error(), "redis: auth"));
    }
    if (opts.db != 0) {
      if (auto st = simple({"SELECT", std::to_string(opts.db)}); !st) return base::Fail(st.error());
    }
    return c;
  }

  base::Result<Conn> get() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Conn c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return dial();
  }

  void put(Conn c) {
    std::lock_guard lock(mu);
    if (static_cast<int>(idle.size()) < opts.max_idle) idle.push_back(std::move(c));
  }

  // Sends the commands on one connection and reads one reply each. A
  // context that ends meanwhile shuts the socket down, which ends a
  // blocking read; the connection is then dropped.
  base::Result<std::vector<Reply>> run(const base::Context& ctx, const std::vector<Args>& cmds) {
    if (ctx.Done()) return base::Fail(ctxError(ctx));
    // A cut shuts the socket down under hiredis, whose next write would
    // raise SIGPIPE.
    base::PipeSignalBlock pipeSignal;
    Conn c = TRY(get());
    for (const auto& args : cmds) {
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      argv.reserve(args.size());
      lens.reserve(args.size());
      for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      if (redisAppendCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
        return base::Fail(base::Errorf("redis: {}", c->errstr));
      }
    }
    struct Cut {
      std::mutex mu;
      bool active = true;
      bool cut = false;
      int fd;
    };
    auto cut = std::make_shared<Cut>();
    cut->fd = c->fd;
    base::CancelRegistration reg = ctx.OnCancel([cut] {
      std::lock_guard lock(cut->mu);
      if (!cut->active) return;
      cut->cut = true;
      ::shutdown(cut->fd, SHUT_RDWR);
    });
    std::vector<Reply> out;
    out.reserve(cmds.size());
    bool broken = false;
    std::string err;
    for (size_t i = 0; i < cmds.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c.get(), &raw) != REDIS_OK || raw == nullptr) {
        broken = true;
        err = c->errstr;
        break;
      }
      out.push_back(convert(static_cast<redisReply*>(raw)));
      freeReplyObject(raw);
    }
    reg.Unregister();
    bool wasCut;
    {
      std::lock_guard lock(cut->mu);
      cut->active = false;
      wasCut = cut->cut;
    }
    if (wasCut) return base::Fail(ctxError(ctx));
    if (broken) return base::Fail(base::Errorf("redis: {}", err.empty() ? "connection lost" : err));
    put(std::move(c));
    return out;
  }
};

base::Result<Options> ParseURL(std::string_view raw) {
  auto u = base::ParseURL(raw);
  if (!u) return base::Fail(base::Wrap(u.error(), "redis: parse url"));
  if (u->scheme == "rediss") {
    return base::Fail("redis: rediss:// is not supported: this build's Redis client has no TLS");
  }
  if (u->scheme != "redis") return base::Fail(base::Errorf("redis: unsupported url scheme {}", base::Quote(u->scheme)));
  Options o;
  if (!u->Hostname().empty()) o.host = u->Hostname();
  if (std::string port = u->Port(); !port.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p <= 0 || p > 65535) {
      return base::Fail(base::Errorf("redis: bad port {}", base::Quote(port)));
    }
    o.port = p;
  }
  if (u->password) {
    o.password = *u->password;
    o.username = u->username;
  } else if (u->has_user && !u->username.empty()) {
    o.password = u->username;  // "redis://secret@host"
  }
  std::string_view db = base::TrimPrefix(u->path, "/");
  if (!db.empty()) {
    auto [ptr, ec] = std::from_chars(db.data(), db.data() + db.size(), o.db);
    if (ec != std::errc() || ptr != db.data() + db.size() || o.db < 0) {
      return base::Fail(base::Errorf("redis: bad database number {}", base::Quote(db)));
    }
  }
  return o;
}

Client Client::New(Options opts) {
  Client c;
  c.s_ = std::make_shared<State>();
  c.s_->opts = std::move(opts);
  return c;
}

base::Result<Reply> Client::Do(const base::Context& ctx, const Args& args) const {
  if (!s_) return base::Fail("redis: client is closed");
  auto replies = TRY(s_->run(ctx, {args}));
  Reply r = std::move(replies.at(0));
  if (r.IsError()) return base::Fail(base::Errorf("redis: {}", r.str));
  return r;
}

base::Result<Reply> Client::Do(const base::Context& ctx, std::initializer_list<std::string_view> args) const {
  Args a;
  a.reserve(args.size());
  for (auto s : args) a.emplace_back(s);
  return Do(ctx, a);
}

base::Result<std::vector<Reply>> Client::Pipeline(const base::Context& ctx, const std::vector<Args>& cmds) const {
  if (!s_) return base::Fail("redis: client is closed");
  if (cmds.empty()) return std::vector<Reply>{};
  return s_->run(ctx, cmds);
}

base::Result<std::vector<Reply>> Client::Tx(const base::Context& ctx, const std::vector<Args>& cmds) const {
  if (!s_) return base::Fail("redis: client is closed");
  std::vector<Args> all;
  all.reserve(cmds.size() + 2);
  all.push_back({"MULTI"});
  for (const auto& c : cmds) all.push_back(c);
  all.push_back({"EXEC"});
  auto replies = TRY(s_->run(ctx, all));
  for (size_t i = 1; i + 1 < replies.size(); ++i) {
    if (replies[i].IsError()) return base::Fail(base::Errorf("redis: {}", replies[i].str));
  }
  Reply& exec = replies.back();
  if (exec.IsError()) return base::Fail(base::Errorf("redis: {}", exec.str));
  if (exec.IsNil()) return base::Fail("redis: transaction aborted");
  for (const auto& r : exec.elements) {
    if (r.IsError()) return base::Fail(base::Errorf("redis: {}", r.str));
  }
  return std::move(exec.elements);
}

base::Result<Reply> Client::Eval(const base::Context& ctx, std::string_view script, const Args& keys,
                                 const Args& argv) const {
  if (!s_) return base::Fail("redis: client is closed");
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string sha;
    {
      std::lock_guard lock(s_->mu);
      auto it = s_->shas.find(script);
      if (it != s_->shas.end()) sha = it->second;
    }
    if (sha.empty()) {
      Reply loaded = TRY(Do(ctx, Args{"SCRIPT", "LOAD", std::string(script)}));
      sha = loaded.str;
      std::lock_guard lock(s_->mu);
      s_->shas[std::string(script)] = sha;
    }
    Args cmd{"EVALSHA", sha, std::to_string(keys.size())};
    cmd.insert(cmd.end(), keys.begin(), keys.end());
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    auto replies = TRY(s_->run(ctx, {cmd}));
    Reply r = std::move(replies.at(0));
    if (r.IsError() && r.str.starts_with("NOSCRIPT") && attempt == 0) {
      std::lock_guard lock(s_->mu);
      s_->shas.erase(std::string(script));
      continue;
    }
    if (r.IsError()) return base::Fail(base::Errorf("redis: {}", r.str));
    return r;
  }
  return base::Fail("redis: script could not be loaded");
}

void Client::Close() const {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->idle.clear();
}

}  // namespace tavmo::redis
