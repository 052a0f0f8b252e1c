/*
 * Copies the date, time and decimal formats that conversions read text with from the default
 * settings, and creates the database type infos, when the conversion module starts; stopping
 * undoes both in reverse order. ConvertFormatSettings hands out a reference to the one shared
 * object, so it may be called just between start and stop, and a reference kept past the stop
 * dangles.
 */
#include "convert/ConvertModule.h"

#include "convert/DataTypes.h"
#include "convert/MSDataTypeMap.h"
#include "convert/MapRules.h"

namespace tarnell {

namespace {

// Constant-initialised; made by the module's start-up, read-only afterwards.
TFormatSettings* gConvertFormatSettings = nullptr;

void CreateConvertFormatSettings() {
  const TFormatSettings& defaults = DefaultFormatSettings();
  auto* settings = new TFormatSettings;
  // Only what the readers use is taken over; the rest stays empty.
  settings->ThousandSeparator = 0;
  settings->LongDateFormat.clear();
  settings->ShortTimeFormat.clear();
  for (auto* names : {&settings->ShortMonthNames, &settings->LongMonthNames})
    for (WideString& name : *names) name.clear();
  for (auto* names : {&settings->ShortDayNames, &settings->LongDayNames})
    for (WideString& name : *names) name.clear();
  settings->EraName.clear();
  settings->ShortDateFormat = defaults.ShortDateFormat;
  settings->LongTimeFormat = defaults.LongTimeFormat;
  settings->DateSeparator = defaults.DateSeparator;
  settings->TimeSeparator = defaults.TimeSeparator;
  settings->DecimalSeparator = defaults.DecimalSeparator;
  settings->TimeAMString = defaults.TimeAMString;
  settings->TimePMString = defaults.TimePMString;
  gConvertFormatSettings = settings;
}

void StartConvertModule() {
  CreateConvertFormatSettings();
  CreateDBTypeInfos();
}

void StopConvertModule() {
  FreeDBTypeInfos();
  delete gConvertFormatSettings;
  // Back to null, so that a use after the stop meets the assert in ConvertFormatSettings instead
  // of freed memory, and a later start begins from the same state.
  gConvertFormatSettings = nullptr;
}

}  // namespace

const TFormatSettings& ConvertFormatSettings() {
  KD_ASSERT(gConvertFormatSettings != nullptr, "Conversion module not started");
  return *gConvertFormatSettings;
}

const TModuleInfo kConvertModule = {"Data type conversion", StartConvertModule, StopConvertModule};
const TModuleInfo* const kConvertModules[2] = {&kConvertModule, &kMSDataTypeMapModule};

}  // namespace tarnell
