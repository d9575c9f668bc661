// Deleter for std::unique_ptr around a C library's handle: CDeleter<&free_fn>.
#pragma once

namespace qor {

template <auto Fn>
struct CDeleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Fn(p);
    }
};

}  // namespace qor
