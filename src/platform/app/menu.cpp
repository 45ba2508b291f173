/*
 * Builds menu entries as plain values: each factory starts from a default MenuItem, whose kind is
 * separator, and sets only the fields that its own kind uses.
 */
#include "platform/app/shell.hpp"

namespace tillerwise::shell::platform {

MenuItem MenuItem::custom(std::string id, std::string label, std::string accelerator) {
    MenuItem item;
    item.kind = Kind::custom;
    item.id = std::move(id);
    item.label = std::move(label);
    item.accelerator = std::move(accelerator);
    return item;
}

MenuItem MenuItem::of(StandardMenuItem standard) {
    MenuItem item;
    item.kind = Kind::standard;
    item.standard = standard;
    return item;
}

MenuItem MenuItem::separator() { return MenuItem{}; }

}  // namespace tillerwise::shell::platform
