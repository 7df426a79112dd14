#include "json_lite.h"

#include <cstdio>
#include <cstring>

namespace svc::json {

std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

constexpr int kMaxDepth = 32;

class Scanner {
public:
    explicit Scanner(const std::string& d) : s_(d.data()), n_(d.size()) {}

    void ws() {
        while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool eat(char c) {
        ws();
        if (i_ < n_ && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    char peek() {
        ws();
        return i_ < n_ ? s_[i_] : '\0';
    }

    // A string at the cursor, unescaped (\u below 0x80 kept, others as '?').
    bool string(std::string* out) {
        if (!eat('"')) return false;
        std::string v;
        while (i_ < n_) {
            char c = s_[i_++];
            if (c == '"') {
                if (out) *out = std::move(v);
                return true;
            }
            if (c != '\\') {
                v += c;
                continue;
            }
            if (i_ >= n_) return false;
            char e = s_[i_++];
            switch (e) {
                case 'n': v += '\n'; break;
                case 'r': v += '\r'; break;
                case 't': v += '\t'; break;
                case 'b': v += '\b'; break;
                case 'f': v += '\f'; break;
                case 'u': {
                    if (n_ - i_ < 4) return false;
                    unsigned code = 0;
                    for (int k = 0; k < 4; ++k) {
                        char h = s_[i_++];
                        code <<= 4;
                        if (h >= '0' && h <= '9')
                            code |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f')
                            code |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F')
                            code |= static_cast<unsigned>(h - 'A' + 10);
                        else
                            return false;
                    }
                    v += code < 0x80 ? static_cast<char>(code) : '?';
                    break;
                }
                default: v += e;
            }
        }
        return false;
    }

    // A scalar other than a string: its text as written.
    bool bare(std::string* out) {
        ws();
        size_t b = i_;
        while (i_ < n_ &&
               (std::strchr("+-.eE", s_[i_]) || (s_[i_] >= '0' && s_[i_] <= '9') || (s_[i_] >= 'a' && s_[i_] <= 'z')))
            ++i_;
        if (i_ == b) return false;
        if (out) out->assign(s_ + b, i_ - b);
        return true;
    }

    bool skip(int depth) {
        if (depth > kMaxDepth) return false;
        char c = peek();
        if (c == '"') return string(nullptr);
        if (c == '{' || c == '[') {
            bool obj = c == '{';
            ++i_;
            if (eat(obj ? '}' : ']')) return true;
            for (;;) {
                if (obj && (!string(nullptr) || !eat(':'))) return false;
                if (!skip(depth + 1)) return false;
                if (eat(',')) continue;
                return eat(obj ? '}' : ']');
            }
        }
        return bare(nullptr);
    }

    // Walks the object at the cursor along path[pos..].
    bool walk(const std::string& path, size_t pos, int depth, std::string* out) {
        if (depth > kMaxDepth || !eat('{')) return false;
        size_t slash = path.find('/', pos);
        std::string want = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (eat('}')) return false;
        for (;;) {
            std::string key;
            if (!string(&key) || !eat(':')) return false;
            if (key == want) {
                if (slash != std::string::npos) return walk(path, slash + 1, depth + 1, out);
                char c = peek();
                if (c == '"') return string(out);
                if (c == '{' || c == '[') return false;
                return bare(out);
            }
            if (!skip(depth + 1)) return false;
            if (eat(',')) continue;
            return false;
        }
    }

private:
    const char* s_;
    size_t n_;
    size_t i_ = 0;
};

}  // namespace

bool find(const std::string& doc, const std::string& path, std::string* out) {
    if (path.empty()) return false;
    Scanner sc(doc);
    std::string v;
    if (!sc.walk(path, 0, 0, &v)) return false;
    if (out) *out = std::move(v);
    return true;
}

}  // namespace svc::json
