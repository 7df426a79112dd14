// The platform as the svclib tests see it, behind the system seam: the
// commands the library runs are recorded (RecordingSystem) and `uci` and
// `ubus` ones are carried out against an in-memory configuration store and
// a table of bus answers. The commands are split into words the way the
// shell would (single quotes, '\'' inside them), so a value that is not
// quoted properly arrives here broken up and the tests see it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/recording_system.h"

namespace svctest {

struct UciSection {
    std::string name, type;
    std::vector<std::pair<std::string, std::string>> options;
    const std::string* get(const std::string& opt) const {
        for (auto& o : options)
            if (o.first == opt) return &o.second;
        return nullptr;
    }
};
using UciPackage = std::vector<UciSection>;

struct Invoke {
    std::string object, method, message;
};

// Words of a command line as /bin/sh would split it; a word that holds an
// unquoted shell special character (; | & $ ` > < newline) is reported in
// `unquoted` so tests can fail on it.
std::vector<std::string> shell_words(const std::string& cmd, std::string* unquoted);

class FakePlatform : public sys::RecordingSystem {
public:
    std::map<std::string, UciPackage> staged;     // what uci get/show see
    std::map<std::string, UciPackage> committed;  // /etc/config after commit
    std::vector<std::string> commits;

    std::map<std::string, int> objects;          // ubus objects: invoke status
    std::map<std::string, std::string> replies;  // "object method" -> JSON reply
    std::vector<Invoke> invokes;
    std::vector<std::string> unquoted;  // commands with unquoted specials

    // Sets both the staged and the committed configuration.
    void load(const std::string& pkg, const UciPackage& p) { staged[pkg] = committed[pkg] = p; }
    const UciSection* section(const std::string& pkg, const std::string& name, bool from_committed = true) const;
    std::string option(const std::string& pkg, const std::string& sec, const std::string& opt) const;

    int run(const std::string& cmd) override;
    std::string read(const std::string& cmd, size_t max_bytes, int* status) override;

private:
    bool handle(const std::string& cmd, int* status, std::string* out);
    int uci(const std::vector<std::string>& w, std::string* out);
    int ubus(const std::vector<std::string>& w, std::string* out);
};

// A "wireless" package: sections with types and options.
UciPackage wireless(std::initializer_list<UciSection> sections);

// Collects the library's log messages while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool has(const std::string& message) const;
};

}  // namespace svctest
