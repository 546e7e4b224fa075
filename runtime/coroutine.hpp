// Coroutine functions of module code: an `async def` routine is written as a
// C++ coroutine returning Async, and `await x` as `co_await x` on any object.
//
//   Async fetch(Frame& f, Obj request) {
//     f.at(11);
//     Ref payload = co_await request.method(S::read_payload);
//     co_return payload.method(S::get, S::key);
//   }
//   const FunctionDef fetch_def = define_coroutine<fetch>({...});
//
// Calling the function object binds the arguments and returns a coroutine
// object of the interpreter's protocol (send, throw, close, __await__) that
// has not run the body yet. The coroutine object owns the call's arguments
// and the frame the body gets, for as long as the body can run.
//
// The garbage collector sees the arguments, the awaited iterator and what it
// yields (the coroutine object holds them), but not what the body keeps in
// C++ locals across a `co_await`. C++ allows no co_await inside a catch
// handler, so a handled exception (rt::Handled) never stays set while the
// coroutine is suspended.
#pragma once
#include <coroutine>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "runtime/function.hpp"
#include "runtime/object.hpp"

namespace rt {

// The body of a coroutine function. It starts suspended; the coroutine
// object drives it.
class Async {
 public:
  struct promise_type {
    PyObject* owner = nullptr;  // the coroutine object (borrowed)
    Ref result;                 // what co_return gave
    bool failed = false;        // left by an exception (pending)

    Async get_return_object() { return Async(std::coroutine_handle<promise_type>::from_promise(*this)); }
    static Async get_return_object_on_allocation_failure() { return Async(nullptr); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Ref value) { result = std::move(value); }
    void unhandled_exception();
    // Frames live in the interpreter's memory, where leak checks see them.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p) noexcept;
  };
  using Handle = std::coroutine_handle<promise_type>;

  Async(Async&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }
  Handle release() { return std::exchange(handle_, nullptr); }

 private:
  explicit Async(Handle h) : handle_(h) {}
  explicit Async(std::nullptr_t) : handle_(nullptr) {}
  Handle handle_;
};

// `await x` inside an Async body: the awaitable's iterator is resolved when
// the expression is evaluated (TypeError for an object that cannot be
// awaited), the body suspends while it yields, and the expression's value
// is what it returns; what it raises is raised at the co_await.
class Awaiting {
 public:
  explicit Awaiting(Ref iterator) : iterator_(std::move(iterator)) {}
  bool await_ready() const noexcept { return false; }
  // Sends the first None; false (go on at once) when that already ended it.
  bool await_suspend(Async::Handle body) noexcept;
  Ref await_resume();

 private:
  Ref iterator_;
  PyObject* owner_ = nullptr;
};

// Any object: our coroutine or a native one (driven directly), a generator
// marked as a coroutine, or an object whose __await__ gives an iterator.
// The awaitable is taken over and released as soon as its iterator is
// resolved: a temporary (`co_await call()`) would otherwise live in the
// body's frame until the await ends, a reference the garbage collector
// cannot see. A parameter or local is awaited as `co_await Ref::borrow(x)`.
Awaiting operator co_await(Ref&& awaitable);

namespace detail {
// A new coroutine object of `f`'s function holding the bound arguments.
Ref new_coroutine(const Frame& f, std::initializer_list<Obj> arguments);
Frame& coroutine_frame(Obj coroutine);
Obj coroutine_argument(Obj coroutine, size_t index);
// Gives the body to the coroutine (MemoryError when it has no frame).
void attach_body(Obj coroutine, Async body);
// Marks a coroutine function for asyncio.iscoroutinefunction.
void mark_coroutine_function(Obj function);

template <auto Fn, size_t... I>
Async start_body(Obj coroutine, std::index_sequence<I...>) {
  return Fn(coroutine_frame(coroutine), coroutine_argument(coroutine, I)...);
}

// The routine that a call of a coroutine function runs once its arguments
// are bound: it makes the coroutine, which holds them for the body.
template <auto Fn>
struct CoroutineStart;
template <class... P, Async (*Fn)(Frame&, P...)>
struct CoroutineStart<Fn> {
  static Ref call(Frame& f, P... arguments) {
    Ref coroutine = new_coroutine(f, {arguments...});
    attach_body(coroutine, start_body<Fn>(coroutine, std::index_sequence_for<P...>{}));
    return coroutine;
  }
};
}  // namespace detail

// The definition of a coroutine function `Async fn(Frame&, Obj...)`: a call
// binds the arguments as define<> does and returns the coroutine object.
template <auto Fn>
FunctionDef define_coroutine(FunctionDef d) {
  d = define<&detail::CoroutineStart<Fn>::call>(d);
  d.coroutine = true;
  return d;
}

}  // namespace rt
