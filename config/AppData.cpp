#include "config/AppData.h"

CAppData theAppData;

CAppData::~CAppData() = default;
