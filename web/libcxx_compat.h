// What the C++ library of Debian 12's emscripten (libc++ 14) lacks of C++20,
// included ahead of every source of the page's core.
#pragma once

#include <cstddef>
#include <memory>

#ifndef __cpp_lib_smart_ptr_for_overwrite
namespace std {

template <class T>
requires is_unbounded_array_v<T> unique_ptr<T> make_unique_for_overwrite(size_t size) {
  return unique_ptr<T>(new remove_extent_t<T>[size]);
}

}  // namespace std
#endif
