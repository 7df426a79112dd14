// The board's proprietary "$PKRM" / "#PKRM" sentences: clock and voice.
#pragma once

void Process_Data_PKRM(const char* line);
void Process_Data_PKRM_TIME(const char* line);

// Voice prompts: Speak plays "/data/voice/<name>.wav".
void Speak(int channel, const char* name);
void Speak_NORVEL(const char* path);

// True when name may be used as a prompt name (letters, digits, '_', '-',
// '.'; not empty).
bool VoiceNameAllowed(const char* name);
