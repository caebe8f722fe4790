/*
 * Starts a pthread that runs a std::function, passed as a heap copy that the new thread owns and
 * frees once pthread_create has succeeded.
 */
#include "common/thread.hpp"

namespace corv::detail {
namespace {
void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

bool start_pthread(std::function<void()> fn, const ThreadOptions& opt, pthread_t* out) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (opt.stack_size) pthread_attr_setstacksize(&attr, opt.stack_size);
  auto* heap = new std::function<void()>(std::move(fn));
  int rc = pthread_create(out, &attr, trampoline, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the pointer over, so it is freed here.
    delete heap;
    return false;
  }
  return true;
}

}  // namespace corv::detail
