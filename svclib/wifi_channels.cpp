// The channel rules: the highest 2.4 GHz channel per country (regulatory
// domains; a country missing here may use no 2.4 GHz channel) and the
// 5 GHz channels the radio accepts.
#include <cstring>

#include "wifi_control.h"

namespace {

struct CountryLimit {
    char code[3];
    int max_channel;
};

// 140 countries: 13 unless listed otherwise (11 for the FCC domain, 14 for
// JP, none for IR and SY). Sorted, so a binary search finds a code.
constexpr CountryLimit kCountries[] = {
    {"AE", 13}, {"AG", 13}, {"AN", 13}, {"AR", 13}, {"AS", 11}, {"AT", 13}, {"AU", 13}, {"AW", 13}, {"AZ", 13},
    {"BA", 13}, {"BB", 13}, {"BD", 13}, {"BE", 13}, {"BG", 13}, {"BH", 13}, {"BM", 13}, {"BN", 13}, {"BO", 13},
    {"BR", 13}, {"BS", 13}, {"BT", 13}, {"BY", 13}, {"CA", 11}, {"CH", 13}, {"CL", 13}, {"CN", 13}, {"CO", 13},
    {"CR", 13}, {"CU", 13}, {"CV", 13}, {"CY", 13}, {"CZ", 13}, {"DE", 13}, {"DK", 13}, {"DM", 13}, {"DO", 13},
    {"EC", 13}, {"EE", 13}, {"EG", 13}, {"ES", 13}, {"FI", 13}, {"FK", 13}, {"FM", 11}, {"FR", 13}, {"GB", 13},
    {"GF", 13}, {"GG", 13}, {"GI", 13}, {"GP", 13}, {"GR", 13}, {"GT", 13}, {"GU", 11}, {"HK", 13}, {"HN", 13},
    {"HR", 13}, {"HT", 13}, {"HU", 13}, {"ID", 13}, {"IE", 13}, {"IL", 13}, {"IM", 13}, {"IN", 13}, {"IR", 0},
    {"IS", 13}, {"IT", 13}, {"JE", 13}, {"JM", 13}, {"JO", 13}, {"JP", 14}, {"KE", 13}, {"KI", 13}, {"KR", 13},
    {"KW", 13}, {"KY", 11}, {"LA", 13}, {"LB", 13}, {"LI", 13}, {"LK", 13}, {"LS", 13}, {"LT", 13}, {"LU", 13},
    {"LV", 13}, {"MA", 13}, {"MC", 13}, {"MK", 13}, {"MO", 13}, {"MP", 11}, {"MQ", 13}, {"MR", 13}, {"MT", 13},
    {"MU", 13}, {"MV", 13}, {"MW", 13}, {"MX", 13}, {"MY", 13}, {"NG", 13}, {"NI", 13}, {"NL", 13}, {"NO", 13},
    {"NZ", 13}, {"OM", 13}, {"PA", 13}, {"PE", 13}, {"PG", 13}, {"PH", 13}, {"PK", 13}, {"PL", 13}, {"PM", 13},
    {"PR", 11}, {"PT", 13}, {"RE", 13}, {"RO", 13}, {"RU", 13}, {"SA", 13}, {"SE", 13}, {"SG", 13}, {"SI", 13},
    {"SK", 13}, {"SV", 13}, {"SY", 0},  {"TH", 13}, {"TJ", 13}, {"TN", 13}, {"TR", 13}, {"TT", 13}, {"TW", 11},
    {"TZ", 13}, {"UA", 13}, {"UM", 11}, {"US", 11}, {"UY", 13}, {"UZ", 13}, {"VA", 13}, {"VE", 13}, {"VG", 13},
    {"VI", 11}, {"VN", 13}, {"YT", 13}, {"ZA", 13}, {"ZM", 13},
};
static_assert(sizeof kCountries / sizeof kCountries[0] == 140, "140 countries");

constexpr int k5gChannels[] = {0, 36, 40, 44, 48, 52, 56, 60, 64, 149, 153, 157, 161};

}  // namespace

int wifi_country_max_channel_24g(const char* country) {
    if (!country || std::strlen(country) != 2) return -1;
    size_t lo = 0, hi = sizeof kCountries / sizeof kCountries[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = std::strcmp(kCountries[mid].code, country);
        if (c == 0) return kCountries[mid].max_channel;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

bool wifi_channel_allowed(int channel, int freq, const char* country) {
    if (channel < 0) return false;
    if (freq == 1) {
        for (int c : k5gChannels)
            if (c == channel) return true;
        return false;
    }
    if (freq != 0) return false;
    int max = wifi_country_max_channel_24g(country);
    return max >= 0 && channel <= max;
}
