#pragma once
// The user's classes keys of a test: keys as text, each a map of value names; writes and deletes
// recorded in order, and writes to chosen values refused.
#include "media/sendto.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orv::fake {

class FakeClasses final : public ClassesKeys {
public:
    Result<std::string> readString(const std::string& key, const std::string& name) override {
        auto k = keys.find(key);
        if (k == keys.end() || !k->second.contains(name)) return fail("not found");
        return k->second.at(name);
    }
    Status writeString(const std::string& key, const std::string& name, const std::string& data) override {
        writes.push_back(key + "|" + name);
        if (refuse.contains(key + "|" + name)) return fail("access denied " + key + "|" + name);
        keys[key][name] = data;
        return {};
    }
    Status deleteKey(const std::string& key) override {
        deletes.push_back(key);
        keys.erase(key);
        return {};
    }
    // A key left with no value is gone, so that a removal can be checked as an empty registry.
    Status deleteValue(const std::string& key, const std::string& name) override {
        auto k = keys.find(key);
        if (k == keys.end()) return fail("no key " + key);
        deletes.push_back(key + "|" + name);
        k->second.erase(name);
        if (k->second.empty()) keys.erase(k);
        return {};
    }
    std::map<std::string, std::map<std::string, std::string>> keys;
    std::set<std::string> refuse;
    std::vector<std::string> writes, deletes;
};

} // namespace orv::fake
