/*
 * Serves a byte vector as a forward-only GInputStream. Reading and skipping both advance pos and,
 * for vectors of at least 1 MiB, then let the kernel drop whole pages behind it. The asynchronous
 * read does its work at once on the calling thread and reports through a GTask. Closing leaves the
 * vector in place; it is deleted when the stream object is finalized.
 */
#include "shell/bytes_stream.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace corv::shell {
namespace {

struct CorvBytesStream {
  GInputStream parent;
  // A pointer because GObject allocates the instance as raw memory and runs no C++ constructor or
  // destructor on it.
  std::vector<uint8_t>* bytes;
  // released <= pos <= bytes->size() holds throughout, so the unsigned subtractions below cannot
  // wrap.
  size_t pos;
  size_t released;  // bytes from the start whose pages went back to the system
};
struct CorvBytesStreamClass {
  GInputStreamClass parent_class;
};

GType corv_bytes_stream_get_type();
G_DEFINE_TYPE(CorvBytesStream, corv_bytes_stream, G_TYPE_INPUT_STREAM)

CorvBytesStream* self_of(GInputStream* s) { return reinterpret_cast<CorvBytesStream*>(s); }

// WebKit copies what it reads and queues it for the web process faster than that process
// takes it, so a large answer would sit in memory twice. Pages already handed over are
// never read again (the stream only moves forward): give them back in large steps.
constexpr size_t kReleaseStep = size_t(1) << 20;

void release_consumed(CorvBytesStream* self) {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Waits for a full step, except at the end of the vector, where a shorter remainder is handled
  // at once.
  if (self->pos - self->released < kReleaseStep && self->pos < self->bytes->size()) return;
  auto base = reinterpret_cast<uintptr_t>(self->bytes->data());
  // The start rounds up and the end down, so memory outside the consumed range is untouched. With
  // 4096-byte pages, data 16 bytes into a page and 1 MiB consumed, 255 whole pages go back.
  uintptr_t from = (base + self->released + page - 1) & ~(page - 1);
  uintptr_t to = (base + self->pos) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  self->released = self->pos;
}

gssize read_now(GInputStream* s, void* buf, gsize count) {
  auto* self = self_of(s);
  size_t left = self->bytes->size() - self->pos;
  size_t n = std::min<size_t>(left, count);
  // At the end n is 0, which GInputStream callers take as end of stream.
  if (n) std::memcpy(buf, self->bytes->data() + self->pos, n);
  self->pos += n;
  if (self->bytes->size() >= kReleaseStep) release_consumed(self);
  return gssize(n);
}

gssize stream_read(GInputStream* s, void* buf, gsize count, GCancellable*, GError**) {
  return read_now(s, buf, count);
}

void stream_read_async(GInputStream* s, void* buf, gsize count, int, GCancellable* c,
                       GAsyncReadyCallback cb, gpointer data) {
  // The bytes are in buf before this returns, but GTask defers the callback to a later main-loop
  // turn, so the caller is not re-entered.
  GTask* t = g_task_new(s, c, cb, data);
  g_task_return_int(t, read_now(s, buf, count));
  g_object_unref(t);
}

gssize stream_read_finish(GInputStream*, GAsyncResult* r, GError** e) {
  return g_task_propagate_int(G_TASK(r), e);
}

gssize stream_skip(GInputStream* s, gsize count, GCancellable*, GError**) {
  auto* self = self_of(s);
  size_t n = std::min<size_t>(self->bytes->size() - self->pos, count);
  self->pos += n;
  if (self->bytes->size() >= kReleaseStep) release_consumed(self);
  return gssize(n);
}

gboolean stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

void close_async(GInputStream* s, int, GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
  GTask* t = g_task_new(s, c, cb, data);
  g_task_return_boolean(t, TRUE);
  g_object_unref(t);
}

gboolean close_finish(GInputStream*, GAsyncResult* r, GError** e) {
  return g_task_propagate_boolean(G_TASK(r), e);
}

void stream_finalize(GObject* o) {
  delete reinterpret_cast<CorvBytesStream*>(o)->bytes;
  G_OBJECT_CLASS(corv_bytes_stream_parent_class)->finalize(o);
}

void corv_bytes_stream_class_init(CorvBytesStreamClass* k) {
  G_OBJECT_CLASS(k)->finalize = stream_finalize;
  GInputStreamClass* ik = G_INPUT_STREAM_CLASS(k);
  ik->read_fn = stream_read;
  ik->read_async = stream_read_async;
  ik->read_finish = stream_read_finish;
  // GInputStream's default skip may read into a scratch buffer; this one only moves pos.
  ik->skip = stream_skip;
  ik->close_fn = stream_close;
  ik->close_async = close_async;
  ik->close_finish = close_finish;
}

void corv_bytes_stream_init(CorvBytesStream* self) {
  self->bytes = nullptr;
  self->pos = 0;
  self->released = 0;
}

}  // namespace

GInputStream* bytes_stream_new(std::vector<uint8_t> bytes) {
  auto* s = static_cast<CorvBytesStream*>(g_object_new(corv_bytes_stream_get_type(), nullptr));
  // Moving hands over the vector's buffer, so a large body is not duplicated here.
  s->bytes = new std::vector<uint8_t>(std::move(bytes));
  return G_INPUT_STREAM(s);
}

}  // namespace corv::shell
