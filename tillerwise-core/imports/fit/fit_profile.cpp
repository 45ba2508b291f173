/*
 * Turns raw FIT data messages into named, scaled fields by looking their numbers up in static
 * profile tables. The tables are chained by pointer: messages to fields, and fields to enum names,
 * components and subfields. FitProfileDecoder::decode walks a message's standard fields, then its
 * developer fields, and gives each output an origin saying how it came from the raw value.
 * fit_value_from_origin replays that origin later, so both paths must apply the same arithmetic.
 * Running totals for accumulated components live in the decoder object, so messages must be
 * decoded in file order.
 */
#include "imports/fit/fit_profile.hpp"

#include <array>
#include <cmath>
#include <initializer_list>

namespace tillerwise::core::imports::fit {

namespace {

// One raw number and the text that replaces it. The text becomes the decoded value, so changing a
// spelling here changes what an import yields.
struct EnumName {
    uint32_t value;
    const char* name;
};

// A view of a name array that drops its length from the type, so Field and Subfield can point at
// tables of different sizes.
struct EnumTable {
    const EnumName* names;
    size_t count;
};

// Takes the array by reference so N is deduced and the count cannot drift from the rows. Only the
// address is kept, so the array must outlive the table; the arrays here have static storage.
template <size_t N>
constexpr EnumTable table(const EnumName (&names)[N]) {
    return {names, N};
}

constexpr EnumName kFileNames[] = {{1, "device"},        {2, "settings"},      {3, "sport"},
                                   {4, "activity"},      {5, "workout"},       {6, "course"},
                                   {7, "schedules"},     {9, "weight"},        {10, "totals"},
                                   {11, "goals"},        {14, "blood_pressure"}, {15, "monitoring_a"},
                                   {20, "activity_summary"}, {28, "monitoring_daily"}, {32, "monitoring_b"},
                                   {34, "segment"},      {35, "segment_list"}, {40, "exd_configuration"}};
constexpr EnumName kManufacturerNames[] = {
    {1, "garmin"},          {3, "zephyr"},          {4, "dayton"},        {5, "idt"},
    {6, "srm"},             {7, "quarq"},           {8, "ibike"},         {9, "saris"},
    {10, "spark_hk"},       {11, "tanita"},         {12, "echowell"},     {13, "dynastream_oem"},
    {14, "nautilus"},       {15, "dynastream"},     {16, "timex"},        {23, "suunto"},
    {32, "wahoo_fitness"},  {37, "magellan"},       {39, "holux"},        {40, "concept2"},
    {48, "pioneer"},        {63, "specialized"},    {68, "cateye"},       {69, "stages_cycling"},
    {70, "sigmasport"},     {71, "tomtom"},         {89, "tacx"},         {95, "stryd"},
    {123, "polar_electro"}, {255, "development"},   {258, "lezyne"},      {260, "zwift"},
    {265, "strava"},        {267, "bryton"},        {268, "sram"},        {289, "hammerhead"},
    {294, "coros"}};
// walk_fit_messages starts a new segment when an Event message's "event" value is the text
// "timer", so the name of value 0 must keep that spelling.
constexpr EnumName kEventNames[] = {
    {0, "timer"},         {3, "workout"},          {4, "workout_step"},    {5, "power_down"},
    {6, "power_up"},      {7, "off_course"},       {8, "session"},         {9, "lap"},
    {10, "course_point"}, {11, "battery"},         {12, "virtual_partner_pace"}, {13, "hr_high_alert"},
    {14, "hr_low_alert"}, {15, "speed_high_alert"}, {16, "speed_low_alert"}, {17, "cad_high_alert"},
    {18, "cad_low_alert"}, {19, "power_high_alert"}, {20, "power_low_alert"}, {21, "recovery_hr"},
    {22, "battery_low"},  {23, "time_duration_alert"}, {24, "distance_duration_alert"},
    {25, "calorie_duration_alert"}, {26, "activity"}, {27, "fitness_equipment"}, {28, "length"},
    {32, "user_marker"},  {33, "sport_point"},     {36, "calibration"},    {42, "front_gear_change"},
    {43, "rear_gear_change"}, {44, "rider_position_change"}, {45, "elev_high_alert"},
    {46, "elev_low_alert"}, {47, "comm_timeout"}};
constexpr EnumName kEventTypeNames[] = {{0, "start"},
                                        {1, "stop"},
                                        {2, "consecutive_depreciated"},
                                        {3, "marker"},
                                        {4, "stop_all"},
                                        {5, "begin_depreciated"},
                                        {6, "end_depreciated"},
                                        {7, "end_all_depreciated"},
                                        {8, "stop_disable"},
                                        {9, "stop_disable_all"}};
constexpr EnumName kTimerTriggerNames[] = {{0, "manual"}, {1, "auto"}, {2, "fitness_equipment"}};
constexpr EnumName kSportNames[] = {
    {0, "generic"},       {1, "running"},        {2, "cycling"},        {3, "transition"},
    {4, "fitness_equipment"}, {5, "swimming"},   {6, "basketball"},     {7, "soccer"},
    {8, "tennis"},        {9, "american_football"}, {10, "training"},   {11, "walking"},
    {12, "cross_country_skiing"}, {13, "alpine_skiing"}, {14, "snowboarding"}, {15, "rowing"},
    {16, "mountaineering"}, {17, "hiking"},      {18, "multisport"},    {19, "paddling"},
    {20, "flying"},       {21, "e_biking"},      {22, "motorcycling"},  {23, "boating"},
    {24, "driving"},      {25, "golf"},          {26, "hang_gliding"},  {27, "horseback_riding"},
    {28, "hunting"},      {29, "fishing"},       {30, "inline_skating"}, {31, "rock_climbing"},
    {32, "sailing"},      {33, "ice_skating"},   {34, "sky_diving"},    {35, "snowshoeing"},
    {36, "snowmobiling"}, {37, "stand_up_paddleboarding"}, {38, "surfing"}, {39, "wakeboarding"},
    {40, "water_skiing"}, {41, "kayaking"},      {42, "rafting"},       {43, "windsurfing"},
    {44, "kitesurfing"},  {254, "all"}};
constexpr EnumName kSubSportNames[] = {
    {0, "generic"},      {1, "treadmill"},     {2, "street"},        {3, "trail"},
    {4, "track"},        {5, "spin"},          {6, "indoor_cycling"}, {7, "road"},
    {8, "mountain"},     {9, "downhill"},      {10, "recumbent"},    {11, "cyclocross"},
    {12, "hand_cycling"}, {13, "track_cycling"}, {14, "indoor_rowing"}, {15, "elliptical"},
    {16, "stair_climbing"}, {17, "lap_swimming"}, {18, "open_water"}, {254, "all"}};
constexpr EnumName kSessionTriggerNames[] = {
    {0, "activity_end"}, {1, "manual"}, {2, "auto_multi_sport"}, {3, "fitness_equipment"}};
constexpr EnumName kIntensityNames[] = {{0, "active"}, {1, "rest"}, {2, "warmup"}, {3, "cooldown"}};
constexpr EnumName kLapTriggerNames[] = {{0, "manual"},         {1, "time"},           {2, "distance"},
                                         {3, "position_start"}, {4, "position_lap"},   {5, "position_waypoint"},
                                         {6, "position_marked"}, {7, "session_end"},   {8, "fitness_equipment"}};
constexpr EnumName kActivityNames[] = {{0, "manual"}, {1, "auto_multi_sport"}};
constexpr EnumName kBatteryStatusNames[] = {{1, "new"}, {2, "good"},     {3, "ok"},     {4, "low"},
                                            {5, "critical"}, {6, "charging"}, {7, "unknown"}};
constexpr EnumName kSourceTypeNames[] = {{0, "ant"},       {1, "antplus"}, {2, "bluetooth"},
                                         {3, "bluetooth_low_energy"}, {4, "wifi"}, {5, "local"}};
constexpr EnumName kActivityTypeNames[] = {{0, "generic"},  {1, "running"},        {2, "cycling"},
                                           {3, "transition"}, {4, "fitness_equipment"}, {5, "swimming"},
                                           {6, "walking"},  {8, "sedentary"},      {254, "all"}};
constexpr EnumName kBaseTypeNames[] = {{0x00, "enum"},    {0x01, "sint8"},   {0x02, "uint8"},   {0x83, "sint16"},
                                       {0x84, "uint16"},  {0x85, "sint32"},  {0x86, "uint32"},  {0x07, "string"},
                                       {0x88, "float32"}, {0x89, "float64"}, {0x0A, "uint8z"},  {0x8B, "uint16z"},
                                       {0x8C, "uint32z"}, {0x0D, "byte"},    {0x8E, "sint64"},  {0x8F, "uint64"},
                                       {0x90, "uint64z"}};

// The tables are named objects because enumerated() stores their address; a temporary table would
// leave a dangling pointer in the field.
constexpr EnumTable kFile = table(kFileNames);
constexpr EnumTable kManufacturer = table(kManufacturerNames);
constexpr EnumTable kEvent = table(kEventNames);
constexpr EnumTable kEventType = table(kEventTypeNames);
constexpr EnumTable kTimerTrigger = table(kTimerTriggerNames);
constexpr EnumTable kSport = table(kSportNames);
constexpr EnumTable kSubSport = table(kSubSportNames);
constexpr EnumTable kSessionTrigger = table(kSessionTriggerNames);
constexpr EnumTable kIntensity = table(kIntensityNames);
constexpr EnumTable kLapTrigger = table(kLapTriggerNames);
constexpr EnumTable kActivity = table(kActivityNames);
constexpr EnumTable kBatteryStatus = table(kBatteryStatusNames);
constexpr EnumTable kSourceType = table(kSourceTypeNames);
constexpr EnumTable kActivityType = table(kActivityTypeNames);
constexpr EnumTable kBaseType = table(kBaseTypeNames);

// A slice of a packed field's bits that is emitted as another field of the same message. Slices
// are taken in array order from the least significant bit up, so the order and widths of the rows
// decide which bits each one gets.
struct Component {
    // The field number the slice is emitted under; the target's name and units come from the same
    // message's table.
    uint8_t target;
    uint8_t bits;
    // Applied to the slice as bits / scale - offset, independently of the scale of the packed
    // field itself.
    double scale;
    double offset;
    // The slice is a counter that wraps at its width, so decode() turns it into a running total
    // before scaling it.
    bool accumulate;
};

// A field read another way when a reference field of the same message holds one of the values.
struct Subfield {
    std::string_view name;
    double scale;
    double offset;
    std::string_view units;
    const EnumTable* enums;
    // The field number whose raw value selects this reading, looked up in the same message.
    uint8_t reference_field;
    std::array<uint32_t, 4> reference_values;
    // How many slots of reference_values count. The unused slots hold 0, which can be a real value
    // such as event 0, so they must not be compared.
    uint8_t reference_count;
};

// The profile entry of one field number. The decoded number is raw / scale - offset, and the
// defaults of 1 and 0 leave the raw value and its kind untouched. The date_time flag takes
// precedence over enums, and enums over scaling.
struct Field {
    uint8_t number;
    std::string_view name;
    double scale = 1;
    double offset = 0;
    std::string_view units = "";
    const EnumTable* enums = nullptr;
    bool date_time = false;
    const Component* components = nullptr;
    uint8_t component_count = 0;
    const Subfield* subfields = nullptr;
    uint8_t subfield_count = 0;
};

// The argument order is units, scale, offset, unlike the member order in Field. For example,
// altitude has scale 5 and offset 500, so raw 2600 becomes 2600 / 5 - 500 = 20 m.
constexpr Field plain(uint8_t number, const char* name, const char* units = "", double scale = 1, double offset = 0) {
    Field f{number, name};
    f.units = units;
    f.scale = scale;
    f.offset = offset;
    return f;
}
// Keeps a pointer to enums, so pass one of the namespace-level tables and not the result of
// table().
constexpr Field enumerated(uint8_t number, const char* name, const EnumTable& enums) {
    Field f{number, name};
    f.enums = &enums;
    return f;
}
// Marks the field for conversion by fit_time_ms, which profile_value applies when the raw value is
// a uint32.
constexpr Field time_field(uint8_t number, const char* name) {
    Field f{number, name};
    f.units = "s";
    f.date_time = true;
    return f;
}
// Adds components to a field built by another helper. The field is still emitted under its own
// name, and the component outputs are added after it. The array is referenced, not copied.
template <size_t N>
constexpr Field composite(Field f, const Component (&components)[N]) {
    f.components = components;
    f.component_count = static_cast<uint8_t>(N);
    return f;
}
// Adds alternative readings to a field. decode() uses the first one that matches, so the order
// matters if two could match the same message.
template <size_t N>
constexpr Field with_subfields(Field f, const Subfield (&subfields)[N]) {
    f.subfields = subfields;
    f.subfield_count = static_cast<uint8_t>(N);
    return f;
}

// walk_fit_messages takes a message's time from the first standard field named "timestamp" and
// needs its value to be a date_time. Without this entry in kRecordFields, records would have no
// time and make no rows.
constexpr Field kTimestamp = time_field(253, "timestamp");
constexpr Field kMessageIndex = plain(254, "message_index");

// For messages that carry the manufacturer in field 1. The reference values are numbers from
// kManufacturerNames; with another manufacturer the field stays "product".
constexpr Subfield kProductSubfields[] = {
    {"garmin_product", 1, 0, "", nullptr, 1, {1, 15, 13, 89}, 4},
};
// The same reading for device info, where the manufacturer is field 2. A subfield names its
// reference by number, so the two cannot share a table.
constexpr Subfield kProductSubfieldsDevice[] = {
    {"garmin_product", 1, 0, "", nullptr, 2, {1, 15, 13, 89}, 4},
};
// The meaning of event data depends on field 0, the event. With event 11, raw 3700 becomes
// battery_level 3700 / 1000 = 3.7 V; with event 0, raw 1 becomes the timer_trigger "auto". Other
// events leave the field as "data".
constexpr Subfield kEventDataSubfields[] = {
    {"timer_trigger", 1, 0, "", &kTimerTrigger, 0, {0, 0, 0, 0}, 1},
    {"course_point_index", 1, 0, "", nullptr, 0, {10, 0, 0, 0}, 1},
    {"battery_level", 1000, 0, "V", nullptr, 0, {11, 0, 0, 0}, 1},
};

// The enhanced targets use the same scale as their source fields, so a raw speed of 2500 gives
// both speed and enhanced_speed as 2.5 m/s.
constexpr Component kEnhancedSpeed[] = {{73, 16, 1000, 0, false}};
constexpr Component kEnhancedAltitude[] = {{78, 16, 5, 500, false}};
// Two 12-bit slices in three bytes. Bytes 0x2C, 0x01, 0x10 join to 0x10012C: the low 12 bits are
// 300, a speed of 3 m/s, and the next 12 are 256, a distance of 256 / 16 = 16 m if it is the first
// one seen.
constexpr Component kCompressedSpeedDistance[] = {{6, 12, 100, 0, false}, {5, 12, 16, 0, true}};
constexpr Component kCycles[] = {{19, 8, 1, 0, true}};
constexpr Component kCompressedPower[] = {{29, 16, 1, 0, true}};
constexpr Component kEventData16[] = {{3, 16, 1, 0, false}};
// Session and lap messages number their enhanced speeds differently, 124 and 125 against 110 and
// 111, so each needs its own component rows.
constexpr Component kSessionAvgSpeed[] = {{124, 16, 1000, 0, false}};
constexpr Component kSessionMaxSpeed[] = {{125, 16, 1000, 0, false}};
constexpr Component kLapAvgSpeed[] = {{110, 16, 1000, 0, false}};
constexpr Component kLapMaxSpeed[] = {{111, 16, 1000, 0, false}};

const Field kFileIdFields[] = {
    enumerated(0, "type", kFile),
    enumerated(1, "manufacturer", kManufacturer),
    with_subfields(plain(2, "product"), kProductSubfields),
    plain(3, "serial_number"),
    time_field(4, "time_created"),
    plain(5, "number"),
    plain(8, "product_name"),
};

const Field kFileCreatorFields[] = {plain(0, "software_version"), plain(1, "hardware_version")};

const Field kSportFields[] = {enumerated(0, "sport", kSport), enumerated(1, "sub_sport", kSubSport),
                              plain(3, "name")};

const Field kWorkoutFields[] = {enumerated(4, "sport", kSport), plain(5, "capabilities"),
                                plain(6, "num_valid_steps"), plain(8, "wkt_name")};

// Positions stay in semicircles here. A record may carry enhanced_speed directly and also get one
// from the components of speed; both are emitted, and walk_fit_messages tells the equal keys apart
// by variant, 0 for the first and 1 for the second.
const Field kRecordFields[] = {
    kTimestamp,
    plain(0, "position_lat", "semicircles"),
    plain(1, "position_long", "semicircles"),
    composite(plain(2, "altitude", "m", 5, 500), kEnhancedAltitude),
    plain(3, "heart_rate", "bpm"),
    plain(4, "cadence", "rpm"),
    plain(5, "distance", "m", 100),
    composite(plain(6, "speed", "m/s", 1000), kEnhancedSpeed),
    plain(7, "power", "watts"),
    composite(plain(8, "compressed_speed_distance"), kCompressedSpeedDistance),
    plain(9, "grade", "%", 100),
    plain(10, "resistance"),
    plain(11, "time_from_course", "s", 1000),
    plain(12, "cycle_length", "m", 100),
    plain(13, "temperature", "C"),
    plain(17, "speed_1s", "m/s", 16),
    composite(plain(18, "cycles", "cycles"), kCycles),
    plain(19, "total_cycles", "cycles"),
    composite(plain(28, "compressed_accumulated_power", "watts"), kCompressedPower),
    plain(29, "accumulated_power", "watts"),
    plain(30, "left_right_balance"),
    plain(31, "gps_accuracy", "m"),
    plain(32, "vertical_speed", "m/s", 1000),
    plain(33, "calories", "kcal"),
    plain(39, "vertical_oscillation", "mm", 10),
    plain(40, "stance_time_percent", "percent", 100),
    plain(41, "stance_time", "ms", 10),
    enumerated(42, "activity_type", kActivityType),
    plain(53, "fractional_cadence", "rpm", 128),
    plain(73, "enhanced_speed", "m/s", 1000),
    plain(78, "enhanced_altitude", "m", 5, 500),
    plain(81, "battery_soc", "percent", 2),
};

// The "event" name is what walk_fit_messages looks for when it splits segments. It must stay an
// enumerated field, because the walk compares its text and not its number.
const Field kEventFields[] = {
    kTimestamp,
    enumerated(0, "event", kEvent),
    enumerated(1, "event_type", kEventType),
    composite(plain(2, "data16"), kEventData16),
    with_subfields(plain(3, "data"), kEventDataSubfields),
    plain(4, "event_group"),
    plain(7, "score"),
    plain(8, "opponent_score"),
    plain(9, "front_gear_num"),
    plain(10, "front_gear"),
    plain(11, "rear_gear_num"),
    plain(12, "rear_gear"),
    plain(13, "device_index"),
};

// Scales apply to raw integers here as elsewhere: a battery_voltage of 960 becomes 960 / 256 =
// 3.75 V, and a software_version of 1250 becomes 12.5.
const Field kDeviceInfoFields[] = {
    kTimestamp,
    plain(0, "device_index"),
    plain(1, "device_type"),
    enumerated(2, "manufacturer", kManufacturer),
    plain(3, "serial_number"),
    with_subfields(plain(4, "product"), kProductSubfieldsDevice),
    plain(5, "software_version", "", 100),
    plain(6, "hardware_version"),
    plain(7, "cum_operating_time", "s"),
    plain(10, "battery_voltage", "V", 256),
    enumerated(11, "battery_status", kBatteryStatus),
    plain(18, "sensor_position"),
    plain(19, "descriptor"),
    plain(20, "ant_transmission_type"),
    plain(21, "ant_device_number"),
    plain(22, "ant_network"),
    enumerated(25, "source_type", kSourceType),
    plain(27, "product_name"),
};

// local_timestamp is a plain field, so it stays an integer and is not converted to a date_time;
// the walk takes the message time from kTimestamp.
const Field kActivityFields[] = {
    kTimestamp,
    plain(0, "total_timer_time", "s", 1000),
    plain(1, "num_sessions"),
    enumerated(2, "type", kActivity),
    enumerated(3, "event", kEvent),
    enumerated(4, "event_type", kEventType),
    plain(5, "local_timestamp"),
    plain(6, "event_group"),
};

const Field kTrainingFileFields[] = {
    kTimestamp,
    enumerated(0, "type", kFile),
    enumerated(1, "manufacturer", kManufacturer),
    with_subfields(plain(2, "product"), kProductSubfields),
    plain(3, "serial_number"),
    time_field(4, "time_created"),
};

// The fractional fields count 1/32768 s, so raw 16384 becomes 0.5 s.
const Field kTimestampCorrelationFields[] = {
    kTimestamp,
    plain(0, "fractional_timestamp", "s", 32768),
    time_field(1, "system_timestamp"),
    plain(2, "fractional_system_timestamp", "s", 32768),
    plain(3, "local_timestamp", "s"),
    plain(4, "timestamp_ms", "ms"),
    plain(5, "system_timestamp_ms", "ms"),
};

// Field numbers are specific to a message: 13 is total_fat_calories here but avg_speed in
// kLapFields, so rows cannot be copied between the two tables without checking their numbers.
const Field kSessionFields[] = {
    kMessageIndex,
    kTimestamp,
    enumerated(0, "event", kEvent),
    enumerated(1, "event_type", kEventType),
    time_field(2, "start_time"),
    plain(3, "start_position_lat", "semicircles"),
    plain(4, "start_position_long", "semicircles"),
    enumerated(5, "sport", kSport),
    enumerated(6, "sub_sport", kSubSport),
    plain(7, "total_elapsed_time", "s", 1000),
    plain(8, "total_timer_time", "s", 1000),
    plain(9, "total_distance", "m", 100),
    plain(10, "total_cycles", "cycles"),
    plain(11, "total_calories", "kcal"),
    plain(13, "total_fat_calories", "kcal"),
    composite(plain(14, "avg_speed", "m/s", 1000), kSessionAvgSpeed),
    composite(plain(15, "max_speed", "m/s", 1000), kSessionMaxSpeed),
    plain(16, "avg_heart_rate", "bpm"),
    plain(17, "max_heart_rate", "bpm"),
    plain(18, "avg_cadence", "rpm"),
    plain(19, "max_cadence", "rpm"),
    plain(20, "avg_power", "watts"),
    plain(21, "max_power", "watts"),
    plain(22, "total_ascent", "m"),
    plain(23, "total_descent", "m"),
    plain(24, "total_training_effect", "", 10),
    plain(25, "first_lap_index"),
    plain(26, "num_laps"),
    plain(27, "event_group"),
    enumerated(28, "trigger", kSessionTrigger),
    plain(29, "nec_lat", "semicircles"),
    plain(30, "nec_long", "semicircles"),
    plain(31, "swc_lat", "semicircles"),
    plain(32, "swc_long", "semicircles"),
    plain(34, "normalized_power", "watts"),
    plain(35, "training_stress_score", "tss", 10),
    plain(36, "intensity_factor", "if", 1000),
    plain(37, "left_right_balance"),
    plain(48, "total_work", "J"),
    plain(49, "avg_altitude", "m", 5, 500),
    plain(50, "max_altitude", "m", 5, 500),
    plain(51, "gps_accuracy", "m"),
    plain(52, "avg_grade", "%", 100),
    plain(57, "avg_temperature", "C"),
    plain(58, "max_temperature", "C"),
    plain(59, "total_moving_time", "s", 1000),
    plain(64, "min_heart_rate", "bpm"),
    plain(124, "enhanced_avg_speed", "m/s", 1000),
    plain(125, "enhanced_max_speed", "m/s", 1000),
};

const Field kLapFields[] = {
    kMessageIndex,
    kTimestamp,
    enumerated(0, "event", kEvent),
    enumerated(1, "event_type", kEventType),
    time_field(2, "start_time"),
    plain(3, "start_position_lat", "semicircles"),
    plain(4, "start_position_long", "semicircles"),
    plain(5, "end_position_lat", "semicircles"),
    plain(6, "end_position_long", "semicircles"),
    plain(7, "total_elapsed_time", "s", 1000),
    plain(8, "total_timer_time", "s", 1000),
    plain(9, "total_distance", "m", 100),
    plain(10, "total_cycles", "cycles"),
    plain(11, "total_calories", "kcal"),
    plain(12, "total_fat_calories", "kcal"),
    composite(plain(13, "avg_speed", "m/s", 1000), kLapAvgSpeed),
    composite(plain(14, "max_speed", "m/s", 1000), kLapMaxSpeed),
    plain(15, "avg_heart_rate", "bpm"),
    plain(16, "max_heart_rate", "bpm"),
    plain(17, "avg_cadence", "rpm"),
    plain(18, "max_cadence", "rpm"),
    plain(19, "avg_power", "watts"),
    plain(20, "max_power", "watts"),
    plain(21, "total_ascent", "m"),
    plain(22, "total_descent", "m"),
    enumerated(23, "intensity", kIntensity),
    enumerated(24, "lap_trigger", kLapTrigger),
    enumerated(25, "sport", kSport),
    plain(26, "event_group"),
    plain(27, "nec_lat", "semicircles"),
    plain(28, "nec_long", "semicircles"),
    plain(29, "swc_lat", "semicircles"),
    plain(30, "swc_long", "semicircles"),
    plain(32, "num_lengths", "lengths"),
    plain(33, "normalized_power", "watts"),
    plain(34, "left_right_balance"),
    enumerated(39, "sub_sport", kSubSport),
    plain(41, "total_work", "J"),
    plain(42, "avg_altitude", "m", 5, 500),
    plain(43, "max_altitude", "m", 5, 500),
    plain(44, "gps_accuracy", "m"),
    plain(45, "avg_grade", "%", 100),
    plain(50, "avg_temperature", "C"),
    plain(51, "max_temperature", "C"),
    plain(52, "total_moving_time", "s", 1000),
    plain(63, "min_heart_rate", "bpm"),
    plain(110, "enhanced_avg_speed", "m/s", 1000),
    plain(111, "enhanced_max_speed", "m/s", 1000),
};

// These rows only shape the decoded FieldDescription message. The scale, offset, name and units
// that decode() applies to developer fields come from decoder.developer_description instead.
const Field kFieldDescriptionFields[] = {
    plain(0, "developer_data_index"),
    plain(1, "field_definition_number"),
    enumerated(2, "fit_base_type_id", kBaseType),
    plain(3, "field_name"),
    plain(4, "array"),
    plain(5, "components"),
    plain(6, "scale"),
    plain(7, "offset"),
    plain(8, "units"),
    plain(9, "bits"),
    plain(10, "accumulate"),
    plain(13, "fit_base_unit_id"),
    plain(14, "native_mesg_num"),
    plain(15, "native_field_num"),
};

const Field kDeveloperDataIdFields[] = {
    plain(0, "developer_id"),      plain(1, "application_id"),      enumerated(2, "manufacturer_id", kManufacturer),
    plain(3, "developer_data_index"), plain(4, "application_version"),
};

// Ties a global message number to its kind and its field table. It points at the table, which must
// have static storage.
struct Message {
    uint16_t number;
    const char* kind;
    const Field* fields;
    size_t count;
};

template <size_t N>
constexpr Message message(uint16_t number, const char* kind, const Field (&fields)[N]) {
    return {number, kind, fields, N};
}

// The walk compares kinds as text: "Record" makes rows and "Event" can start a segment, so those
// two strings are part of its contract. Message numbers must be unique, since find_message returns
// the first match.
const Message kMessages[] = {
    message(0, "FileId", kFileIdFields),
    message(12, "Sport", kSportFields),
    message(18, "Session", kSessionFields),
    message(19, "Lap", kLapFields),
    message(20, "Record", kRecordFields),
    message(21, "Event", kEventFields),
    message(23, "DeviceInfo", kDeviceInfoFields),
    message(26, "Workout", kWorkoutFields),
    message(34, "Activity", kActivityFields),
    message(49, "FileCreator", kFileCreatorFields),
    message(72, "TrainingFile", kTrainingFileFields),
    message(162, "TimestampCorrelation", kTimestampCorrelationFields),
    message(206, "FieldDescription", kFieldDescriptionFields),
    message(207, "DeveloperDataId", kDeveloperDataIdFields),
};

// Field tables indexed by field number, built once.
struct MessageIndex {
    const Message* message = nullptr;
    // One slot per uint8_t value, so decode() can index it with any raw field number without a
    // bounds check. A null slot means the table does not list that number.
    std::array<const Field*, 256> fields{};
};

// Returns the index of a global message number, or null for a message outside kMessages. The
// static is built on the first call, with thread-safe initialization, and the pointers it hands
// out stay valid until the program ends.
const MessageIndex* find_message(uint16_t number) {
    static const auto indexes = [] {
        std::array<MessageIndex, std::size(kMessages)> out{};
        for (size_t m = 0; m < std::size(kMessages); ++m) {
            out[m].message = &kMessages[m];
            // If a table listed a number twice, the later row would silently replace the earlier
            // one.
            for (size_t f = 0; f < kMessages[m].count; ++f) out[m].fields[kMessages[m].fields[f].number] = &kMessages[m].fields[f];
        }
        return out;
    }();
    for (const MessageIndex& index : indexes) {
        if (index.message->number == number) return &index;
    }
    return nullptr;
}

// Linear search for a raw number; null when the table has no name for it, which callers treat as
// "keep the number".
const char* enum_name(const EnumTable& enums, uint64_t value) {
    for (size_t k = 0; k < enums.count; ++k) {
        if (enums.names[k].value == value) return enums.names[k].name;
    }
    return nullptr;
}

// Tells whether a value can be read as plain bits through its u member, as the enum, subfield and
// component code does. Bytes and enums count; whatever the switch does not list, such as floats,
// strings, dates, arrays and invalid values, does not.
bool is_integer_kind(FitValueKind kind) {
    switch (kind) {
        case FitValueKind::byte:
        case FitValueKind::enum_:
        case FitValueKind::uint8:
        case FitValueKind::uint16:
        case FitValueKind::uint32:
        case FitValueKind::uint8z:
        case FitValueKind::uint16z:
        case FitValueKind::uint32z:
        case FitValueKind::uint64:
        case FitValueKind::uint64z:
        case FitValueKind::sint8:
        case FitValueKind::sint16:
        case FitValueKind::sint32:
        case FitValueKind::sint64: return true;
        default: return false;
    }
}

// Replaces an integer with its name from the table and leaves everything else unchanged. With
// kSport, 2 becomes "cycling" and an unlisted 77 stays the number 77. Arrays are handled element
// by element, so the result may mix texts and numbers.
FitValue named(const FitValue& value, const EnumTable& enums) {
    if (value.kind == FitValueKind::array) {
        std::vector<FitValue> items;
        items.reserve(value.items.size());
        for (const FitValue& item : value.items) items.push_back(named(item, enums));
        return FitValue::array_of(std::move(items));
    }
    if (!is_integer_kind(value.kind)) return value;
    if (const char* name = enum_name(enums, value.u)) return FitValue::string_of(name);
    return value;
}

// The integer bits of a raw value, least significant first: a scalar integer, or the elements
// of an array of bytes. False when the value cannot be split into components.
bool component_bits(const FitValue& value, uint8_t base_type, uint64_t& bits, unsigned& width) {
    // The element width comes from the base type and not from the value: an array of bytes adds 8
    // bits per item.
    const uint8_t element = fit_base_type_size(base_type) * 8;
    if (value.kind == FitValueKind::array) {
        bits = 0;
        width = 0;
        for (const FitValue& item : value.items) {
            // The bits are collected in 64 bits, so a longer array, such as nine bytes, is not
            // split at all.
            if (width + element > 64) return false;
            // An invalid element counts as all ones, for example 255 for a byte. A component lying
            // wholly inside it then equals its own mask and is dropped as invalid, while its
            // neighbours keep their positions. The test for 64 avoids a shift by the full width,
            // which is undefined.
            const uint64_t v = item.kind == FitValueKind::invalid ? (element == 64 ? ~uint64_t{0} : ((uint64_t{1} << element) - 1)) : item.u;
            if (!is_integer_kind(item.kind) && item.kind != FitValueKind::invalid) return false;
            bits |= v << width;
            width += element;
        }
        return true;
    }
    if (!is_integer_kind(value.kind)) return false;
    bits = value.u;
    width = element;
    return true;
}

// Compares the raw reference value, not its decoded name, so the order of the fields in the
// message does not matter. A reference that is absent or not an integer matches nothing, and the
// field keeps its normal reading.
bool subfield_matches(const Subfield& sub, const FitDataMessage& message) {
    const FitRawField* ref = message.field(sub.reference_field);
    if (ref == nullptr || !is_integer_kind(ref->value.kind)) return false;
    for (uint8_t k = 0; k < sub.reference_count; ++k) {
        if (ref->value.u == sub.reference_values[k]) return true;
    }
    return false;
}

// Decodes a field by its main entry, without subfields or components. The order of the tests is
// mirrored where decode() picks the origin, so a change here needs the same change there and in
// fit_value_from_origin.
FitValue profile_value(const FitRawField& raw, const Field& field) {
    // An invalid value passes through first, so it never gets a name, a date or a scale.
    if (raw.value.kind == FitValueKind::invalid) return raw.value;
    if (field.date_time) {
        if (raw.value.kind == FitValueKind::uint32) return FitValue::date_time_ms(fit_time_ms(static_cast<uint32_t>(raw.value.u)));
        return raw.value;
    }
    if (field.enums != nullptr) return named(raw.value, *field.enums);
    return fit_scaled_value(raw.value, field.scale, field.offset);
}

}  // namespace

// Computes value / scale - offset as a float64, element by element for arrays. Values without a
// numeric view come back unchanged.
FitValue fit_scaled_value(const FitValue& value, double scale, double offset) {
    if (value.kind == FitValueKind::array) {
        std::vector<FitValue> items;
        items.reserve(value.items.size());
        for (const FitValue& item : value.items) items.push_back(fit_scaled_value(item, scale, offset));
        return FitValue::array_of(std::move(items));
    }
    // The identity scale returns the value as it is, so integers keep their kind instead of
    // becoming float64.
    if (scale == 1 && offset == 0) return value;
    double number = 0;
    if (!fit_numeric_view(value, number)) return value;
    return FitValue::float_of(FitValueKind::float64, number / scale - offset);
}

// Cuts one component out of a raw value again, from the shift, width and scale kept in its origin.
// It must match the component loop in decode(). On false, out is not touched: the raw value is
// invalid or cannot be split, the slice reaches past its bits, or the slice is all ones.
bool fit_component_value(const FitValue& raw, uint8_t base_type, const FitValueOrigin& origin, FitValue& out) {
    if (raw.kind == FitValueKind::invalid) return false;
    uint64_t bits = 0;
    unsigned width = 0;
    if (!component_bits(raw, base_type, bits, width) || origin.shift + origin.bits > width) return false;
    // Shifting a 64-bit value by 64 is undefined, so a full-width slice gets its mask directly;
    // the shift below is guarded for the same reason.
    const uint64_t mask = origin.bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << origin.bits) - 1;
    const uint64_t v = (origin.shift >= 64 ? 0 : bits >> origin.shift) & mask;
    // All bits set marks a component as invalid, so a 12-bit slice holding 4095 gives no value.
    if (v == mask) return false;
    out = origin.scale != 1 || origin.offset != 0
              ? FitValue::float_of(FitValueKind::float64, static_cast<double>(v) / origin.scale - origin.offset)
              : FitValue::unsigned_of(FitValueKind::uint32, v);
    return true;
}

// Rebuilds a decoded value from its raw value and origin alone, without the profile tables or the
// decoder's state. The base type is needed only for components, where it gives the element width.
FitValue fit_value_from_origin(const FitValue& raw, uint8_t base_type, const FitValueOrigin& origin) {
    switch (origin.how) {
        case FitOriginKind::copy: return raw;
        case FitOriginKind::date_time:
            if (raw.kind == FitValueKind::uint32) return FitValue::date_time_ms(fit_time_ms(static_cast<uint32_t>(raw.u)));
            return raw;
        case FitOriginKind::scaled: return fit_scaled_value(raw, origin.scale, origin.offset);
        case FitOriginKind::component: {
            FitValue out;
            // The result is ignored on purpose: when there is no component value, out is returned
            // as it was default-constructed.
            fit_component_value(raw, base_type, origin, out);
            return out;
        }
        // An enum name needs its table and an accumulated total needs the earlier messages, so
        // neither can be rebuilt here. The caller gets an invalid value and has to take the
        // decoded one from elsewhere.
        case FitOriginKind::other: break;
    }
    return FitValue::invalid();
}

// The kind from the profile, or a text made from the number: 500 gives "UnknownMessage500".
std::string fit_message_kind(uint16_t global_message_number) {
    if (const MessageIndex* index = find_message(global_message_number)) return index->message->kind;
    return "UnknownMessage" + std::to_string(global_message_number);
}

// Returns a view into a table of 256 texts built once, for example "unknown_field_61". The same
// number gives the same address each time, which FitDecodedEntryCache relies on, and the view
// never dangles.
std::string_view unknown_field_name(uint8_t number) {
    static const auto names = [] {
        std::array<std::string, 256> out;
        for (size_t k = 0; k < out.size(); ++k) out[k] = "unknown_field_" + std::to_string(k);
        return out;
    }();
    return names[number];
}

// Keeps one copy of each distinct text and returns a view of it. Equal developer names thus share
// an address, and decoded fields do not point into the decoder's own descriptions. The views are
// good only while texts_ holds the string.
std::string_view FitProfileDecoder::keep(const std::string& text) {
    return *texts_.insert(text).first;
}

// Extends a wrapping counter into a running total, kept per message number and target field. With
// 8 bits, 250 followed by 4 adds (4 - 250) & 255 = 10 and gives 260. A counter that wraps fully
// between two messages cannot be noticed, and an equal value adds 0.
uint64_t FitProfileDecoder::accumulate(uint16_t message, uint8_t field, uint64_t value, uint8_t bits) {
    const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    for (Accumulator& a : accumulators_) {
        if (a.message == message && a.field == field) {
            a.value += (value - (a.value & mask)) & mask;
            return a.value;
        }
    }
    // The first value seen starts the total as it is, so totals begin at the counter's reading and
    // not at 0.
    accumulators_.push_back({message, field, value});
    return value;
}

// Convenience form that returns a new message. It advances the same accumulators as the other
// overload, so decoding one message through both would feed its counters twice.
Result<FitDecodedMessage> FitProfileDecoder::decode(const FitDataMessage& message, const FitDecoder& decoder) {
    FitDecodedMessage out;
    if (auto s = decode(message, decoder, out); !s) return Err{std::move(s).error()};
    return out;
}

// Fills out with the message's fields: each standard field followed by its components, then the
// developer fields. Unknown messages and fields are kept under generated names and are not errors.
// Pass the decoder that read the message, before it moves on, because developer descriptions are
// looked up in its current state.
Status<std::string> FitProfileDecoder::decode(const FitDataMessage& message, const FitDecoder& decoder,
                                              FitDecodedMessage& out) {
    // The walk passes the same object for each message; clearing it drops the old fields but keeps
    // the vector's capacity.
    out.fields.clear();
    const MessageIndex* index = find_message(message.global_message_number);
    if (index != nullptr) {
        out.kind = index->message->kind;
    } else {
        out.kind = fit_message_kind(message.global_message_number);
    }
    // The two extra places leave room for components; the vector grows if a message yields more.
    out.fields.reserve(message.fields.size() + message.developer_fields.size() + 2);
    const auto origin = [](FitOriginKind how, size_t raw, double scale = 1, double offset = 0) {
        FitValueOrigin o;
        o.how = how;
        // The raw index counts standard fields first and then developer fields. FIT stores each
        // count in one byte, so the index fits 16 bits.
        o.raw = static_cast<uint16_t>(raw);
        o.scale = scale;
        o.offset = offset;
        return o;
    };
    for (size_t r = 0; r < message.fields.size(); ++r) {
        const FitRawField& raw = message.fields[r];
        // Null both for an unknown message and for an unlisted field of a known one. A non-null
        // field therefore implies a non-null index, which the component loop below depends on.
        const Field* field = index != nullptr ? index->fields[raw.number] : nullptr;
        if (field == nullptr) {
            out.fields.push_back(
                {unknown_field_name(raw.number), raw.number, std::nullopt, raw.value, "", origin(FitOriginKind::copy, r)});
            continue;
        }
        // A matching subfield replaces the main reading, so the field is emitted once, under the
        // subfield's name, but keeps its raw number.
        const Subfield* sub = nullptr;
        for (uint8_t k = 0; k < field->subfield_count; ++k) {
            if (subfield_matches(field->subfields[k], message)) {
                sub = &field->subfields[k];
                break;
            }
        }
        if (sub != nullptr) {
            FitValue value = raw.value;
            FitValueOrigin from = origin(FitOriginKind::copy, r);
            // An invalid value keeps the copy origin, yet still gets the subfield's name and
            // units.
            if (value.kind != FitValueKind::invalid) {
                if (sub->enums != nullptr) {
                    value = named(value, *sub->enums);
                    // Set even when the number had no name and stayed as it was, so consumers need
                    // not check which case applied.
                    from.how = FitOriginKind::other;
                } else {
                    value = fit_scaled_value(value, sub->scale, sub->offset);
                    from = origin(FitOriginKind::scaled, r, sub->scale, sub->offset);
                }
            }
            out.fields.push_back({sub->name, raw.number, std::nullopt, std::move(value), sub->units, from});
        } else {
            // An unscaled scalar is its raw value, copied once.
            if (!field->date_time && field->enums == nullptr && field->scale == 1 && field->offset == 0 &&
                raw.value.kind != FitValueKind::array) {
                out.fields.push_back(FitDecodedField{field->name, raw.number, std::nullopt, raw.value, field->units,
                                                     origin(FitOriginKind::copy, r)});
            } else {
                // Starts as "other", which is what remains for an enumerated field. The branches
                // follow the order of profile_value, so that replaying the origin on the raw value
                // gives the value stored here. Arrays with the identity scale also come this way
                // and get a scaled origin with 1 and 0.
                FitValueOrigin from = origin(FitOriginKind::other, r);
                if (raw.value.kind == FitValueKind::invalid) {
                    from.how = FitOriginKind::copy;
                } else if (field->date_time) {
                    from.how = FitOriginKind::date_time;
                } else if (field->enums == nullptr) {
                    from = origin(FitOriginKind::scaled, r, field->scale, field->offset);
                }
                out.fields.push_back(FitDecodedField{field->name, raw.number, std::nullopt, profile_value(raw, *field),
                                                     field->units, from});
            }
        }
        // The packed field itself has already been emitted above, so skipping the components loses
        // only the derived fields.
        if (field->component_count == 0 || raw.value.kind == FitValueKind::invalid) continue;
        uint64_t bits = 0;
        unsigned width = 0;
        if (!component_bits(raw.value, raw.base_type, bits, width)) continue;
        unsigned shift = 0;
        for (uint8_t k = 0; k < field->component_count; ++k) {
            const Component& c = field->components[k];
            // Stops at the first component that does not fit, since later ones would lie further
            // up. Two bytes of compressed_speed_distance have 16 bits: the speed takes 12, and the
            // distance would need bits up to 24, so only the speed is emitted.
            if (shift + c.bits > width) break;
            const uint64_t mask = c.bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << c.bits) - 1;
            uint64_t v = (shift >= 64 ? 0 : bits >> shift) & mask;
            FitValueOrigin from = origin(c.accumulate ? FitOriginKind::other : FitOriginKind::component, r, c.scale, c.offset);
            from.shift = static_cast<uint8_t>(shift);
            from.bits = c.bits;
            // Must come before the invalid check: a skipped component still occupies its bits, and
            // the next one starts after them.
            shift += c.bits;
            if (v == mask) continue;  // the component's bits hold its invalid value
            // Runs after the invalid check, so an all-ones slice does not disturb the total, and
            // before scaling, so the total stays in raw counts. For distance, 4090 and then 10
            // gives 4106, which is 256.625 m.
            if (c.accumulate) v = accumulate(message.global_message_number, c.target, v, c.bits);
            const Field* target = index->fields[c.target];
            FitValue value = FitValue::unsigned_of(FitValueKind::uint32, v);
            if (c.scale != 1 || c.offset != 0) value = FitValue::float_of(FitValueKind::float64, static_cast<double>(v) / c.scale - c.offset);
            out.fields.push_back(FitDecodedField{target != nullptr ? target->name : unknown_field_name(c.target),
                                                 c.target, std::nullopt, std::move(value),
                                                 target != nullptr ? target->units : std::string_view(), from});
        }
    }
    for (size_t r = 0; r < message.developer_fields.size(); ++r) {
        const FitRawDeveloperField& raw = message.developer_fields[r];
        const FitDeveloperFieldDescription* desc = decoder.developer_description(raw.developer_data_index, raw.number);
        FitDecodedField f;
        f.number = raw.number;
        f.developer_data_index = raw.developer_data_index;
        // Developer fields are numbered after the standard ones, so with 5 standard fields the
        // first developer field has raw index 5.
        f.origin = origin(FitOriginKind::copy, message.fields.size() + r);
        if (desc != nullptr) {
            f.name = keep(desc->name);
            f.units = keep(desc->units);
            // An invalid value, or one without a scale, is passed on unchanged and keeps the copy
            // origin set above.
            if (desc->has_scale && raw.value.kind != FitValueKind::invalid) {
                f.value = fit_scaled_value(raw.value, desc->scale, desc->offset);
                f.origin = origin(FitOriginKind::scaled, message.fields.size() + r, desc->scale, desc->offset);
            } else {
                f.value = raw.value;
            }
        } else {
            // Without a description, the name is built from both numbers, for example
            // "developer_field_0_7", since the field number alone is not unique across developer
            // data indexes. The text is a temporary, so keep() must store it before a view is
            // taken.
            f.name = keep("developer_field_" + std::to_string(raw.developer_data_index) + "_" + std::to_string(raw.number));
            f.value = raw.value;
        }
        out.fields.push_back(std::move(f));
    }
    return unit;
}

}  // namespace tillerwise::core::imports::fit
