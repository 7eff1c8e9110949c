// Mounting, serving and closing one FUSE session.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frontend/error.h"
#include "frontend/log.h"
#include "mountfs/kernel/session_state.h"

namespace mountfs {
namespace {

// Serving threads: requests may wait on the service, so allow many at once.
constexpr unsigned kMaxThreads = 64;
constexpr unsigned kIdleThreads = 8;

void onInit(void* userdata, fuse_conn_info* conn) {
  conn->max_readahead = kMaxReadahead;
  conn->max_read = kMaxReadahead;  // the same as the max_read mount option
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
  // O_TRUNC arrives with the open, so the open handle knows it truncated.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  logging::Debug("FUSE session ready, max_readahead " + std::to_string(conn->max_readahead));
}

// The library's own messages go to the log: the mount process has no terminal.
void toLog(fuse_log_level level, const char* fmt, va_list ap) {
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (level <= FUSE_LOG_ERR) {
    logging::Error(std::string("FUSE: ") + text);
  } else {
    logging::Debug(std::string("FUSE: ") + text);
  }
}

// Arguments as the library parses them; freed on every path.
struct Args {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  ~Args() { fuse_opt_free_args(&args); }
  void add(const std::string& a) { fuse_opt_add_arg(&args, a.c_str()); }
};

}  // namespace

std::string EscapeFuseOption(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

FuseMount::FuseMount(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FuseMount::~FuseMount() {
  if (!impl_->session) return;
  if (impl_->mounted) fuse_session_unmount(impl_->session);
  fuse_session_destroy(impl_->session);
}

Result<std::unique_ptr<FuseMount>> FuseMount::Mount(FS& fs, const FuseMountOptions& options) {
  fuse_set_log_func(toLog);
  auto impl = std::make_unique<Impl>(fs);
  Args a;
  a.add("varnook");
  const std::string name = EscapeFuseOption(options.volume_name);
  a.add("-o");
  a.add("fsname=" + name + ",subtype=" + name + ",max_read=" + std::to_string(kMaxReadahead));
  fuse_lowlevel_ops ops = FuseOperations();
  ops.init = onInit;
  impl->session = fuse_session_new(&a.args, &ops, sizeof ops, impl.get());
  if (!impl->session) return {nullptr, "cannot start a FUSE session"};
  std::unique_ptr<FuseMount> mount(new FuseMount(std::move(impl)));
  if (fuse_session_mount(mount->impl_->session, options.mount_point.c_str()) != 0) {
    return {nullptr, "cannot mount " + options.mount_point + " (see the FUSE message above)"};
  }
  mount->impl_->mounted = true;
  return {std::move(mount), ""};
}

Error FuseMount::Serve() {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, kMaxThreads);
  fuse_loop_cfg_set_idle_threads(config, kIdleThreads);
  const int rc = fuse_session_loop_mt(impl_->session, config);
  fuse_loop_cfg_destroy(config);
  // The kernel ended the connection; what is left is closing our side.
  fuse_session_unmount(impl_->session);
  impl_->mounted = false;
  if (rc != 0) return std::string("serving ended: ") + ErrnoText(rc < 0 ? -rc : rc);
  return "";
}

}  // namespace mountfs
