// Hand-off of an OTA image to the module's OTA service ("ota" "download"
// over the bus, synchronous). Until the module service library offers
// upgrade_through_sd, this goes through the bus's command-line client.
#pragma once

// 0: the service accepted the image; -1: the bus or the service failed;
// -2: the image file cannot be examined.
int web_ota_handoff(const char* image_path);
