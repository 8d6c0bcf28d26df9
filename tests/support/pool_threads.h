// Sets the shared pool's thread count for a scope and puts back the count
// it had before, so that no test leaves its choice to the next.
#pragma once

#include "core/worker_pool.h"

namespace test_support {

class pool_threads {
public:
    explicit pool_threads(int threads) : before_(shared_pool().threads()) { shared_pool().set_threads(threads); }
    ~pool_threads() { shared_pool().set_threads(before_); }
    pool_threads(const pool_threads&) = delete;
    pool_threads& operator=(const pool_threads&) = delete;

private:
    int before_;
};

}  // namespace test_support
