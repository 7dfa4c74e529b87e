#pragma once
// The PC's view of the phone's microphone and language, and the status texts shown for it.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

// A value that readers take whole while another thread replaces it. libc++ 16 (the fuzz
// build) has no std::atomic<std::shared_ptr>.
template <class T> class SharedValue {
public:
    explicit SharedValue(std::shared_ptr<T> v) : v_(std::move(v)) {}
    std::shared_ptr<T> load() const {
        std::lock_guard lk(mu_);
        return v_;
    }
    void store(std::shared_ptr<T> v) {
        std::lock_guard lk(mu_);
        v_.swap(v);
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<T> v_;
};

// The language tag of the phone's last "state" that carried one; empty until then.
extern SharedValue<const std::string> phoneLang;

// A language tag is Hebrew when, lower-cased, it starts with "he" or "iw".
bool hebrew(std::string_view lang);

// The status text of key in the phone's last language (Hebrew or English); the key itself when
// the table lacks it.
std::string uiText(std::string_view key);
std::string uiTextFor(std::string_view key, std::string_view lang);

} // namespace orv
