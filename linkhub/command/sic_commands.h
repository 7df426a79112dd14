// SIC channel messages ("#SIC", "@SIC", "#CAR", "@CAR"): text is the line
// without its first six characters and starts with "set" or "get".
#pragma once

void ExecuteCMD_SIC_SET_GET(const char* text);

void ExecuteCMD_GET_TRANSPORTATION(const char* text);
void ExecuteCMD_SIC_DEVICE_SYSMODE(const char* text);
void ExecuteCMD_SIC_DEVICE_CUR_DATALINK(const char* text);
void ExecuteCMD_SIC_DEVICE_DIRECTLINK(const char* text);
void ExecuteCMD_SIC_NETWORK_CONNECTTYPE(const char* text);
void ExecuteCMD_SIC_NETWORK_ALLPARA(const char* text);
