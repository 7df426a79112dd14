// linkhub's shared records: everything more than one folder reads or
// writes lives in linkhub/state/ (the bottom layer, next to log/ and net/).
// All are process-wide, live for the whole process and start zeroed.
//
// | record                         | header             | written by                                  | read by                     |
// |--------------------------------|--------------------|---------------------------------------------|-----------------------------|
// | SysInfoConfig_current          | config_records.h   | core (load), command (board replies)        | core (save), command        |
// | SysInfoConfig_file             | config_records.h   | core (load, save)                           | core                        |
// | NET_run_info                   | net_run_info.h     | command (direct link, voice stamp, source-  | links (send gate), core     |
// |                                |                    | table request), core (start-up reset),      |                             |
// |                                |                    | links (hold-off over, NTRIP client state,   |                             |
// |                                |                    | sourcetable result, CORS account)           |                             |
// | NET_run_info_caster            | net_run_info.h     | core (start-up reset), links (caster upload)| links (caster upload)       |
// | NMEADATA, GSOFDATA             | nmea_data.h        | command (GGA, ZDA)                          | command, links              |
// | NMEAParser, INSNAVIParser,     | receiver_rings.h   | command (line assembler)                    | links (each with its cursor)|
// | EMMCParser                     |                    |                                             |                             |
// | USARTINFO, USARTINFO_SEND      | segments.h         | core (attach), links (attach_send_segment)  | command, links, core        |
// | USARTINFO_OUT_COMMAND          | segments.h         | command (each turn), core (restored at      | core (stored in the segment)|
// |                                |                    | attach)                                     |                             |
// | USARTINFO_OUT_WS               | segments.h         | links (WebSocket push), core (attach)       | links                       |
// | camera switches (AimStreamOn,  | camera_switches.h  | command (CAMERA lines), core (cleared at    | services (camera thread)    |
// | StakeoutStreamOn,              |                    | load)                                       |                             |
// | VisionStreamOn; bytes of       |                    |                                             |                             |
// | SysInfoConfig_current)         |                    |                                             |                             |
// | wim                            | wifi_info.h        | wifi (settings read and set)                | web (Wi-Fi routes)          |
// | LTEInfo texts                  | lte_info.h         | links (heartbeat thread, under its lock)    | web, links (copy, texts())  |
// | LTEInfo.link_alarm_mask        | lte_info.h,        | links (link timers, NTRIP client, caster    | links (heartbeat), web      |
// |                                | link_alarm.h       | upload, through links' link_alarm())        |                             |
// | cVersion                       | version.h          | (constant)                                  | core (start-up), web        |
// | LinkCounters (correction bytes,| link_counters.h    | links (NTRIP client, RTCM checker; the link | web (status route)          |
// | RTCM types, per-link traffic)  |                    | slots and the caster upload fill their      |                             |
// |                                |                    | LinkTraffic)                                |                             |
// | CardSpace                      | link_counters.h    | links (heartbeat thread, under its lock)    | web (copy, get())           |
// | ReceiverView (solution, sky,   | receiver_view.h    | command (GGA, GSA, GSV, GST)                | web (status route)          |
// | solution-type history)         |                    |                                             |                             |
// | RecordingStatus                | recording_status.h | command (recording writer)                  | web (status route)          |
//
// Threads: the main loop owns them all; the fields that other threads touch
// are std::atomic (NET_run_info's flags and stamps, the alarm mask) or,
// inside the packed configuration image, reached only by atomic loads and
// stores (the camera switches); the module texts change under their own
// lock (lte_info.h).
#pragma once

#include "state/camera_switches.h"
#include "state/config_records.h"
#include "state/link_alarm.h"
#include "state/link_counters.h"
#include "state/lte_info.h"
#include "state/net_run_info.h"
#include "state/nmea_data.h"
#include "state/receiver_rings.h"
#include "state/receiver_view.h"
#include "state/recording_status.h"
#include "state/segments.h"
#include "state/version.h"
#include "state/wifi_info.h"

// Back to the start-up state: every record above zeroed, both cursors at 0.
// The segment pointers keep what is attached (tests attach their own
// process-local segments). Tests, fuzz targets and benchmarks only; module
// state of their own (the line assembler, the send queue) has its own reset.
void state_reset_for_tests();
