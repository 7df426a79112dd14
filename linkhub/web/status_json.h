// The JSON writer of "/api/status" and the parts of the body that live in
// files of their own (web folder only).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

// Builds the body by appending; every text from a record goes through
// str(), which stops at the field's size (board data need not be
// NUL-terminated) and escapes what JSON cannot carry as it is.
class Json {
public:
    explicit Json(size_t reserve) { out_.reserve(reserve); }

    void raw(const char* s) { out_ += s; }
    void key(const char* k) {
        sep();
        out_ += '"';
        out_ += k;
        out_ += "\":";
        first_ = false;
        after_key_ = true;
    }
    void str(const char* s, size_t size) {
        sep();
        out_ += '"';
        const size_t n = strnlen(s, size);
        for (size_t i = 0; i < n; ++i) {
            const unsigned char ch = static_cast<unsigned char>(s[i]);
            if (ch == '"' || ch == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(ch);
            } else if (ch < 0x20 || ch >= 0x7f) {
                // Control bytes and bytes past ASCII (the records hold no
                // defined encoding) as Latin-1 code points.
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(ch));
                out_ += esc;
            } else {
                out_ += static_cast<char>(ch);
            }
        }
        out_ += '"';
    }
    void str(const char* s) { str(s, std::strlen(s)); }
    // v with `decimals` digits after the point (null for what is no number).
    void real(double v, int decimals) {
        if (!(v == v) || v > 1e15 || v < -1e15) return null();
        sep();
        char b[40];
        std::snprintf(b, sizeof b, "%.*f", decimals, v);
        out_ += b;
    }
    void num(long long v) {
        sep();
        char b[24];
        std::snprintf(b, sizeof b, "%lld", v);
        out_ += b;
    }
    void boolean(bool v) {
        sep();
        out_ += v ? "true" : "false";
    }
    void null() {
        sep();
        out_ += "null";
    }
    void open(char bracket) {
        sep();
        out_ += bracket;
        first_ = true;
    }
    void close(char bracket) {
        out_ += bracket;
        first_ = false;
    }
    std::string take() { return std::move(out_); }

private:
    void sep() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_) out_ += ',';
        first_ = false;
    }
    std::string out_;
    bool first_ = true;
    bool after_key_ = false;
};

// The receiver's solution, sky and solution-type history; the recording
// (status_receiver.cpp).
void receiver_part(Json& j, long long now_ms);
void recording_part(Json& j, long long now_ms);
