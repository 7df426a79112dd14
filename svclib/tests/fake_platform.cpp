#include "fake_platform.h"

#include <cstring>

#include "svc_log.h"

namespace svctest {

std::vector<std::string> shell_words(const std::string& cmd, std::string* unquoted) {
    std::vector<std::string> w;
    std::string cur;
    bool in_word = false;
    for (size_t i = 0; i < cmd.size(); ++i) {
        char c = cmd[i];
        if (c == '\'') {
            size_t close = cmd.find('\'', i + 1);
            if (close == std::string::npos) close = cmd.size();
            cur.append(cmd, i + 1, close - i - 1);
            i = close;
            in_word = true;
        } else if (c == ' ') {
            if (in_word) w.push_back(cur);
            cur.clear();
            in_word = false;
        } else if (c == '\\' && i + 1 < cmd.size()) {
            cur += cmd[++i];
            in_word = true;
        } else {
            if (std::strchr(";|&$`<>\n\"(){}*?", c) && unquoted) *unquoted = cmd;
            cur += c;
            in_word = true;
        }
    }
    if (in_word) w.push_back(cur);
    return w;
}

UciPackage wireless(std::initializer_list<UciSection> sections) { return UciPackage(sections); }

const UciSection* FakePlatform::section(const std::string& pkg, const std::string& name, bool from_committed) const {
    const auto& m = from_committed ? committed : staged;
    auto it = m.find(pkg);
    if (it == m.end()) return nullptr;
    for (const UciSection& s : it->second)
        if (s.name == name) return &s;
    return nullptr;
}

std::string FakePlatform::option(const std::string& pkg, const std::string& sec, const std::string& opt) const {
    const UciSection* s = section(pkg, sec);
    const std::string* v = s ? s->get(opt) : nullptr;
    return v ? *v : "<none>";
}

namespace {

// "pkg.sec[.opt]" split in three (opt empty when absent).
bool split_key(const std::string& key, std::string* pkg, std::string* sec, std::string* opt) {
    size_t d1 = key.find('.');
    if (d1 == std::string::npos) return false;
    size_t d2 = key.find('.', d1 + 1);
    *pkg = key.substr(0, d1);
    *sec = key.substr(d1 + 1, d2 == std::string::npos ? std::string::npos : d2 - d1 - 1);
    *opt = d2 == std::string::npos ? "" : key.substr(d2 + 1);
    return true;
}

std::string show_quote(const std::string& v) {
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int FakePlatform::uci(const std::vector<std::string>& w, std::string* out) {
    size_t i = 1;
    if (i < w.size() && w[i] == "-q") ++i;
    if (i >= w.size()) return 1;
    const std::string& verb = w[i];
    std::string arg = i + 1 < w.size() ? w[i + 1] : "";
    if (verb == "commit") {
        commits.push_back(arg);
        committed[arg] = staged[arg];
        return 0;
    }
    if (verb == "show") {
        auto it = staged.find(arg);
        if (it == staged.end()) return 1;
        for (const UciSection& s : it->second) {
            *out += arg + "." + s.name + "=" + s.type + "\n";
            for (auto& o : s.options) *out += arg + "." + s.name + "." + o.first + "=" + show_quote(o.second) + "\n";
        }
        return 0;
    }
    std::string value;
    if (verb == "set") {
        size_t eq = arg.find('=');
        if (eq == std::string::npos) return 1;
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
    }
    std::string pkg, sec, opt;
    if (!split_key(arg, &pkg, &sec, &opt)) return 1;
    UciPackage& p = staged[pkg];
    UciSection* s = nullptr;
    for (UciSection& x : p)
        if (x.name == sec) s = &x;
    if (verb == "get") {
        if (!s) return 1;
        if (opt.empty()) {
            *out = s->type + "\n";
            return 0;
        }
        const std::string* v = s->get(opt);
        if (!v) return 1;
        *out = *v + "\n";
        return 0;
    }
    if (verb == "set") {
        if (opt.empty()) {
            if (!s)
                p.push_back(UciSection{sec, value, {}});
            else
                s->type = value;
            return 0;
        }
        if (!s) return 1;
        for (auto& o : s->options)
            if (o.first == opt) {
                o.second = value;
                return 0;
            }
        s->options.push_back({opt, value});
        return 0;
    }
    if (verb == "delete") {
        if (!s) return 1;
        for (size_t k = 0; k < s->options.size(); ++k)
            if (s->options[k].first == opt) {
                s->options.erase(s->options.begin() + static_cast<long>(k));
                return 0;
            }
        return 1;
    }
    return 1;
}

int FakePlatform::ubus(const std::vector<std::string>& w, std::string* out) {
    size_t i = 1;
    if (i + 1 < w.size() && w[i] == "-t") i += 2;
    if (i >= w.size()) return 1;
    if (w[i] == "list") {
        if (i + 1 >= w.size() || !objects.count(w[i + 1])) return 4;
        *out = w[i + 1] + "\n";
        return 0;
    }
    if (w[i] != "call" || i + 2 >= w.size()) return 2;
    const std::string& obj = w[i + 1];
    const std::string& method = w[i + 2];
    invokes.push_back({obj, method, i + 3 < w.size() ? w[i + 3] : ""});
    auto o = objects.find(obj);
    if (o == objects.end()) return 4;
    auto r = replies.find(obj + " " + method);
    if (r != replies.end()) *out = r->second;
    return o->second;
}

bool FakePlatform::handle(const std::string& cmd, int* status, std::string* out) {
    std::string bad;
    std::vector<std::string> w = shell_words(cmd, &bad);
    if (w.empty()) return false;
    if (w[0] == "uci") {
        if (!bad.empty()) unquoted.push_back(bad);
        *status = uci(w, out);
        return true;
    }
    if (w[0] == "ubus") {
        if (!bad.empty()) unquoted.push_back(bad);
        *status = ubus(w, out);
        return true;
    }
    return false;
}

int FakePlatform::run(const std::string& cmd) {
    int status = 0;
    std::string out;
    if (handle(cmd, &status, &out)) {
        commands.push_back(cmd);
        return status;
    }
    return RecordingSystem::run(cmd);
}

std::string FakePlatform::read(const std::string& cmd, size_t max_bytes, int* st) {
    int status = 0;
    std::string out;
    if (handle(cmd, &status, &out)) {
        commands.push_back(cmd);
        if (st) *st = status;
        return out.substr(0, max_bytes);
    }
    return RecordingSystem::read(cmd, max_bytes, st);
}

namespace {
std::vector<std::string>* g_lines = nullptr;
void sink(const char* m) {
    if (g_lines) g_lines->push_back(m);
}
std::vector<std::string> g_store;
}  // namespace

LogCapture::LogCapture() {
    g_store.clear();
    g_lines = &g_store;
    svc::set_log_sink(sink);
}
LogCapture::~LogCapture() {
    svc::set_log_sink(nullptr);
    g_lines = nullptr;
}
std::vector<std::string> LogCapture::lines() const { return g_store; }
bool LogCapture::has(const std::string& message) const {
    for (const std::string& l : g_store)
        if (l == message) return true;
    return false;
}

}  // namespace svctest
