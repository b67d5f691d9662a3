#pragma once
// A value or an error, for operations whose failure the caller handles.
#include <string>
#include <utility>
#include <variant>

namespace tavrine {

template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> make_err(const char* e) { return Err<std::string>{e}; }

template <class T, class E = std::string>
class Result {
 public:
  // An empty error; exists because Asio's co_spawn needs default-constructible results.
  Result() : v_(std::in_place_index<1>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err<E> err) : v_(std::in_place_index<1>, std::move(err.error)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F> && !std::is_same_v<F, E>>>
  Result(Err<F> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

struct Unit {};

}  // namespace tavrine
