// The receiver's and the recording's parts of "/api/status": what a
// surveyor looks at first (solution type, satellites, correction age,
// position and its precision, the sky, the last hour's solution types, and
// whether the raw data is being kept).
#include <cstdint>

#include "state/receiver_view.h"
#include "state/recording_status.h"
#include "status_json.h"

namespace {

constexpr long long kHistoryMs = 3600 * 1000LL;

// GGA quality -> solution type. 3 (PPS) is a plain GNSS fix: "single".
// 6 (dead reckoning), 7 (manual input) and 8 (simulation) are no satellite
// solution: "none", so nothing looks fixed that is not. 9 (SBAS on some
// boards) is differential: "dgnss". `quality_text` names what it was.
struct QualityName {
    const char* fix;
    const char* text;
};
const QualityName kQualities[10] = {
    {"none", "no fix"},     {"single", "single"},   {"dgnss", "DGNSS"},         {"single", "PPS"},
    {"fixed", "RTK fixed"}, {"float", "RTK float"}, {"none", "dead reckoning"}, {"none", "manual input"},
    {"none", "simulation"}, {"dgnss", "SBAS"},
};

void age_or_null(Json& j, const char* key, int64_t stamp, long long now_ms) {
    j.key(key);
    if (stamp)
        j.num(now_ms - stamp);
    else
        j.null();
}

bool current(int64_t stamp, long long now_ms, int64_t limit) { return stamp != 0 && now_ms - stamp <= limit; }

bool in_use(const SystemSky& sky, uint16_t prn) {
    for (size_t i = 0; i < sky.used_count; ++i)
        if (sky.used[i] == prn) return true;
    return false;
}

void solution(Json& j, const ReceiverView_t& v, long long now_ms) {
    const bool any = v.position_ms != 0;
    j.key("fix");
    j.str(any ? kQualities[v.quality % 10].fix : "none");
    j.key("quality");
    any ? j.num(v.quality) : j.null();
    j.key("quality_text");
    j.str(any ? kQualities[v.quality % 10].text : "no data");
    j.key("stale");
    j.boolean(!current(v.position_ms, now_ms, kPositionStaleMs));
    age_or_null(j, "position_age_ms", v.position_ms, now_ms);
    j.key("utc_time");
    j.str(v.utc_time, sizeof v.utc_time);
    j.key("satellites_used");
    any ? j.num(v.satellites_used) : j.null();
    j.key("hdop");
    v.has_hdop ? j.real(v.hdop, 2) : j.null();
    j.key("diff_age_s");
    v.has_diff_age ? j.real(v.diff_age_s, 1) : j.null();
    j.key("station");
    v.has_station ? j.num(v.station_id) : j.null();
    j.key("latitude");
    v.has_position ? j.real(v.latitude, 9) : j.null();
    j.key("longitude");
    v.has_position ? j.real(v.longitude, 9) : j.null();
    j.key("height");
    v.has_height ? j.real(v.height, 3) : j.null();
    // The deviations of GST while the board keeps sending them.
    j.key("sd");
    if (current(v.deviation_ms, now_ms, kPositionStaleMs)) {
        j.open('{');
        j.key("latitude");
        j.real(v.sd_latitude, 3);
        j.key("longitude");
        j.real(v.sd_longitude, 3);
        j.key("height");
        j.real(v.sd_height, 3);
        j.close('}');
    } else {
        j.null();
    }
}

// Systems whose GSV is current; satellites in use from a current GSA.
void sky(Json& j, const ReceiverView_t& v, long long now_ms) {
    j.key("systems");
    j.open('[');
    for (size_t s = 0; s < kGnssSystemCount; ++s) {
        const SystemSky& k = v.sky[s];
        const bool view = current(k.view_ms, now_ms, kSkyStaleMs), used = current(k.used_ms, now_ms, kSkyStaleMs);
        if (!view && !used) continue;
        j.open('{');
        j.key("system");
        j.str(gnss_system_name(static_cast<GnssSystem>(s)));
        j.key("in_view");
        view ? j.num(k.in_view) : j.null();
        j.key("used");
        used ? j.num(k.used_count) : j.null();
        j.close('}');
    }
    j.close(']');
    j.key("satellites");
    j.open('[');
    for (size_t s = 0; s < kGnssSystemCount; ++s) {
        const SystemSky& k = v.sky[s];
        if (!current(k.view_ms, now_ms, kSkyStaleMs)) continue;
        const bool used = current(k.used_ms, now_ms, kSkyStaleMs);
        for (size_t i = 0; i < k.kept; ++i) {
            const SatInView& sat = k.sats[i];
            j.open('{');
            j.key("system");
            j.str(gnss_system_name(static_cast<GnssSystem>(s)));
            j.key("prn");
            j.num(sat.prn);
            j.key("elevation");
            sat.elevation != kSatNotGiven ? j.num(sat.elevation) : j.null();
            j.key("azimuth");
            sat.azimuth != kSatNotGiven ? j.num(sat.azimuth) : j.null();
            j.key("snr");
            sat.snr != kSatNotGiven ? j.num(sat.snr) : j.null();
            j.key("used");
            j.boolean(used && in_use(k, sat.prn));
            j.close('}');
        }
    }
    j.close(']');
}

// Stretches of one solution type within the last hour, oldest first, as
// milliseconds before now.
void history(Json& j, const ReceiverView_t& v, long long now_ms) {
    j.key("fix_history");
    j.open('[');
    for (size_t age = v.history_count; age-- > 0;) {
        const FixSegment& seg = v.history[(v.history_newest + kFixHistorySize - age) % kFixHistorySize];
        if (now_ms - seg.to_ms > kHistoryMs) continue;
        j.open('{');
        j.key("fix");
        j.str(kQualities[seg.quality % 10].fix);
        j.key("from_ago_ms");
        j.num(now_ms - seg.from_ms);
        j.key("to_ago_ms");
        j.num(now_ms - seg.to_ms);
        j.close('}');
    }
    j.close(']');
}

void text_and_age(Json& j, const char* key, const char* text, size_t size, int64_t stamp, long long now_ms) {
    j.key(key);
    if (!text[0]) return j.null();
    j.open('{');
    j.key("text");
    j.str(text, size);
    age_or_null(j, "age_ms", stamp, now_ms);
    j.close('}');
}

}  // namespace

void receiver_part(Json& j, long long now_ms) {
    const ReceiverView_t& v = ReceiverView;
    j.key("receiver");
    j.open('{');
    solution(j, v, now_ms);
    sky(j, v, now_ms);
    history(j, v, now_ms);
    j.close('}');
}

void recording_part(Json& j, long long now_ms) {
    const RecordingStatus_t& r = RecordingStatus;
    j.key("recording");
    j.open('{');
    j.key("on");
    j.boolean(current(r.data_ms, now_ms, kRecordingIdleMs));
    age_or_null(j, "last_data_age_ms", r.data_ms, now_ms);
    j.key("file");
    j.str(r.file, sizeof r.file);
    j.key("size");
    r.file[0] ? j.num(static_cast<long long>(r.file_size)) : j.null();
    j.key("bytes_per_sec");
    j.real(recording_growth_per_sec(now_ms), 1);
    j.key("card_free_bytes");
    r.free_known ? j.num(static_cast<long long>(r.free_bytes)) : j.null();
    j.key("losing");
    j.boolean(r.losing);
    text_and_age(j, "last_loss", r.loss, sizeof r.loss, r.loss_ms, now_ms);
    text_and_age(j, "error", r.error, sizeof r.error, r.error_ms, now_ms);
    j.close('}');
}
