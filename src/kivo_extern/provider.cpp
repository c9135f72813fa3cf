// Loading of the property-provider library and its queries, with the
// persistent "kivo-props-timeout" worker for time-limited queries.
#include "kivo_extern/provider.hpp"

#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "kivo_core/text.hpp"
#include "kivo_extern/channel.hpp"
#include "kivo_extern/hash_file.hpp"
#include "kivo_numeric/par.hpp"

namespace kivo_extern::provider {

using kivo_core::err;
using Limit = std::optional<std::chrono::milliseconds>;
using Clock = std::chrono::steady_clock;

namespace {

// Opens a property-provider library, binds its entry points and answers queries through them. open
// takes the limit from the environment and passes it to open_with_timeout; query then either calls
// the library directly or, with a limit, goes through query_timed. There a single detached worker
// serves requests from a queue, and each request brings its own reply channel. worker_mutex_
// guards the creation, use and removal of that worker's sender, and map_rc gives both paths the
// same meaning for return codes.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto cp = kivo_core::text::decode_utf8(s, i);
    if (!cp.valid) return false;
    i += cp.len;
  }
  return true;
}

// The C interface takes lengths as int32_t, so longer input is refused before the casts.
constexpr size_t I32_MAX = static_cast<size_t>(std::numeric_limits<int32_t>::max());

struct Reply {
  int32_t status = 0;
  double value = 0.0;
};

// Owns its name and arguments, because the worker may still read them after the asking call has
// timed out.
struct TimeoutRequest {
  std::string name;
  std::vector<double> args;
  channel::Sender<Reply> reply;
};

}  // namespace

// Holds only the sending end; the thread itself is detached.
struct TimeoutWorker {
  channel::Sender<TimeoutRequest> requests;
};

namespace env_timeout {

// An unset or blank variable means no limit. " +1500 " gives 1500 ms, while "0", "-5" and "+" are
// errors.
kivo_core::Result<Limit, std::string> parse(const std::optional<std::string>& raw) {
  if (!raw) return Limit{};
  if (!valid_utf8(*raw))
    return err(fmt::format("读取失败：{}", "environment variable was not valid unicode: " +
                                              kivo_core::text::debug_quoted(*raw)));
  std::string_view t = *raw;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  if (t.empty()) return Limit{};
  std::string_view digits = t;
  if (digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') { ok = false; break; }
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying so that n cannot wrap: after 1844674407370955161 a digit 5 still
    // fits and gives the 64-bit maximum, a 6 is rejected.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) { ok = false; break; }
    n = n * 10 + d;
  }
  if (!ok) return err(fmt::format("不是整数毫秒：{}", kivo_core::text::debug_quoted(*raw)));
  if (n == 0) return err(fmt::format("必须是正整数毫秒，实际 {}", kivo_core::text::debug_quoted(*raw)));
  // Limits beyond about 31 years are clamped so that deadlines stay
  // representable on the steady clock; such a wait is unlimited in practice.
  constexpr uint64_t cap = 1000000000000ULL;
  return Limit{std::chrono::milliseconds(static_cast<int64_t>(std::min(n, cap)))};
}

const kivo_core::Result<Limit, std::string>& cached() {
  // Parsed once on first use, errors included; later changes to the variable have no effect in
  // this process.
  static const kivo_core::Result<Limit, std::string> CACHE = [] {
    const char* v = std::getenv("KIVO_PROVIDER_TIMEOUT_MS");
    return parse(v ? std::optional<std::string>(v) : std::nullopt);
  }();
  return CACHE;
}

}  // namespace env_timeout

bool check_abi(uint32_t v) { return v == ABI_VERSION; }

// Code 2 is a successful answer without a value, and 3 and 4 give NaN as a value. The slot is used
// for code 0 only.
QueryAnswer map_rc(std::string_view name, int32_t rc, double slot) {
  switch (rc) {
    case 0: return std::optional<double>(slot);
    case 2: return std::optional<double>();
    case 3:
    case 4: return std::optional<double>(std::numeric_limits<double>::quiet_NaN());
    case 5: return err(std::string("property provider 数据包错误（VELMAT_DATA / <exe>/velmat-data 无效）"));
    default: return err(fmt::format("property provider query '{}' 失败（返回码 {}）", name, rc));
  }
}

kivo_core::Result<void*, ExternError> load_symbol(const dynlib::Library& lib, const std::string& path,
                                                  const char* name) {
  auto s = lib.symbol_bytes(name);
  if (!s)
    return err(ExternError{extern_error::UnknownSymbol{
        name, path, fmt::format("property provider 缺符号 `{}`（ABI v{}）: {}", name, ABI_VERSION, s.error())}});
  return *s;
}

kivo_core::Result<std::unique_ptr<QueryProvider>, ExternError> QueryProvider::open(const std::string& path) {
  const auto& limit = env_timeout::cached();
  // A malformed limit stops the load instead of running without one.
  if (!limit)
    return err(ExternError{extern_error::LoadFailed{path, fmt::format("KIVO_PROVIDER_TIMEOUT_MS: {}", limit.error())}});
  std::optional<std::chrono::nanoseconds> t;
  if (*limit) t = std::chrono::duration_cast<std::chrono::nanoseconds>(**limit);
  return open_with_timeout(path, t);
}

kivo_core::Result<std::unique_ptr<QueryProvider>, ExternError> QueryProvider::open_with_timeout(
    const std::string& path, std::optional<std::chrono::nanoseconds> timeout) {
  auto lib = dynlib::Library::open(path);
  if (!lib)
    return err(ExternError{extern_error::LoadFailed{path, fmt::format("property provider: {}", lib.error())}});
  // The provider owns the library from here on, so every failure below
  // unloads it again when the provider is dropped.
  std::unique_ptr<QueryProvider> p(
      new QueryProvider(std::make_shared<dynlib::Library>(std::move(lib).value())));
  p->path_ = path;
  p->timeout_ = timeout;
  // These two symbols are required. The arity, version and pack tag symbols below are optional,
  // and their absence is no error.
  auto q = load_symbol(*p->library_, path, "kivo_property_query");
  if (!q) return err(std::move(q).error());
  auto is = load_symbol(*p->library_, path, "kivo_property_is");
  if (!is) return err(std::move(is).error());
  p->query_fn_ = reinterpret_cast<QueryFn>(*q);
  p->is_fn_ = reinterpret_cast<IsFn>(*is);
  if (auto a = p->library_->symbol_bytes("kivo_property_arity")) p->arity_fn_ = *a;
  if (auto v = p->library_->symbol_bytes("kivo_property_abi_version")) {
    // The version is compared before the provider is handed out; a library without this function
    // skips the comparison.
    const uint32_t got = reinterpret_cast<AbiFn>(*v)();
    if (!check_abi(got))
      return err(ExternError{extern_error::UnsupportedSignature{
          "property provider",
          fmt::format("provider 导出的 ABI v{} 与引擎支持的 v{} 不兼容（主版本必须相等）", got, ABI_VERSION)}});
    p->abi_version_ = got;
  }
  if (auto t = p->library_->symbol_bytes("kivo_property_pack_tag"))
    p->pack_tag_fn_ = reinterpret_cast<PackTagFn>(*t);
  auto h = hash_file(path);
  if (!h)
    return err(ExternError{extern_error::LoadFailed{path, fmt::format("property provider: 读内容 hash 失败: {}", h.error())}});
  p->content_hash_ = std::move(h).value();
  return p;
}

QueryProvider::QueryProvider(std::shared_ptr<dynlib::Library> lib) : library_(std::move(lib)) {}

QueryProvider::~QueryProvider() = default;

// Runs on the calling thread even when a time limit is set.
bool QueryProvider::is_property(std::string_view name) const {
  if (name.size() > I32_MAX) return false;
  return is_fn_(name.data(), static_cast<int32_t>(name.size())) != 0;
}

std::optional<std::string> QueryProvider::pack_tag() const {
  if (!pack_tag_fn_) return std::nullopt;
  uint8_t buf[512] = {};
  const size_t n = pack_tag_fn_(buf, sizeof buf);
  // A length of zero or beyond the buffer counts as no tag, so the string below reads only within
  // buf.
  if (n < 1 || n > sizeof buf) return std::nullopt;
  std::string tag(reinterpret_cast<const char*>(buf), n);
  if (!valid_utf8(tag)) return std::nullopt;
  return tag;
}

QueryAnswer QueryProvider::query(std::string_view name, std::span<const double> args) const {
  if (name.size() > I32_MAX || args.size() > I32_MAX)
    return err(fmt::format("property provider query '{}': 参数过长", name));
  if (timeout_) return query_timed(name, args);
  double slot = 0.0;
  const int32_t rc = query_fn_(name.data(), static_cast<int32_t>(name.size()),
                               static_cast<int32_t>(args.size()), args.data(), &slot);
  return map_rc(name, rc, slot);
}

QueryAnswer QueryProvider::query_timed(std::string_view name, std::span<const double> args) const {
  // The sender is copied out so that the mutex is not held during the wait and other threads can
  // queue their queries.
  std::optional<channel::Sender<TimeoutRequest>> tx;
  {
    std::lock_guard<std::mutex> g(worker_mutex_);
    if (!worker_) {
      auto [req_tx, req_rx] = channel::make<TimeoutRequest>();
      try {
        // Captures the function and the library but not the provider, so a stuck query can outlive
        // the provider with its code still loaded.
        std::thread t([rx = std::move(req_rx), fn = query_fn_, keep = library_]() mutable {
          kivo_numeric::par::set_current_thread_name("kivo-props-timeout");
          // Queries run one after another here; the loop ends when recv yields nothing.
          while (auto req = rx.recv()) {
            double slot = 0.0;
            const int32_t rc = fn(req->name.data(), static_cast<int32_t>(req->name.size()),
                                  static_cast<int32_t>(req->args.size()), req->args.data(), &slot);
            req->reply.send(Reply{rc, slot});
          }
        });
        t.detach();
      } catch (const std::system_error& e) {
        return err(fmt::format("spawning persistent provider worker failed: {}", e.what()));
      }
      worker_ = std::make_unique<TimeoutWorker>(TimeoutWorker{std::move(req_tx)});
    }
    tx.emplace(worker_->requests);
  }
  // Takes the mutex again, so it must be called outside the block above. With worker_ empty, the
  // next query starts a new thread.
  auto drop_worker = [&] {
    std::lock_guard<std::mutex> g(worker_mutex_);
    worker_.reset();
  };
  // A channel per query keeps a late reply to a timed-out query from being taken as the answer to
  // another.
  auto [reply_tx, reply_rx] = channel::make<Reply>();
  const bool sent = tx->send(TimeoutRequest{std::string(name), std::vector<double>(args.begin(), args.end()),
                                            std::move(reply_tx)});
  tx.reset();
  if (!sent) {
    drop_worker();
    return err(fmt::format("property provider query '{}'：工作线程通道已关闭", name));
  }
  // The limit also covers time spent queued behind earlier queries.
  auto [status, reply] = reply_rx.recv_timeout(*timeout_);
  switch (status) {
    case channel::RecvStatus::Value: return map_rc(name, reply->status, reply->value);
    case channel::RecvStatus::Closed:
      drop_worker();
      return err(fmt::format("property provider query '{}'：工作线程意外退出", name));
    case channel::RecvStatus::TimedOut: break;
  }
  // The worker may still be stuck in the native call, so later queries must not queue behind it.
  drop_worker();
  // Whole milliseconds only: a limit of 1500 microseconds is shown as 1 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout_).count();
  return err(fmt::format("property provider query '{}' 超时（>{} ms；KIVO_PROVIDER_TIMEOUT_MS）", name, ms));
}

}  // namespace kivo_extern::provider
