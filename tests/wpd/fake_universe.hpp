#pragma once

#include <string>

#include <fake_device.hpp>
#include <wpd/types.hpp>

namespace zandor_test {

using media::wpd::fake::fake_device_setup;
using media::wpd::fake::fake_node;

// A node of a fake device tree, built fluently in tests.
inline fake_node node(std::u16string id, std::u16string parent, std::u16string name,
                      fake_node::type kind = fake_node::type::file)
{
    fake_node n;
    n.id = std::move(id);
    n.parent = std::move(parent);
    n.name = std::move(name);
    n.kind = kind;
    if (kind == fake_node::type::file) n.format = media::wpd::format_codes::exif_jpeg;
    return n;
}

// A camera: one storage with DCIM/100CANON holding two photos, a hidden
// file, and a "misc" folder.
inline fake_device_setup camera(std::u16string id = u"usb-04a9-3218-CAM1")
{
    using t = fake_node::type;
    fake_device_setup d;
    d.id = std::move(id);
    d.friendly_name = u"Camera";
    d.description = u"EOS";
    d.manufacturer = u"Maker";
    d.nodes = {
        node(u"s1", u"DEVICE", u"Card", t::storage),
        node(u"dcim", u"s1", u"DCIM", t::folder),
        node(u"100", u"dcim", u"100CANON", t::folder),
        node(u"p1", u"100", u"IMG_0001.JPG"),
        node(u"p2", u"100", u"IMG_0002.JPG"),
        node(u"dot", u"s1", u".thumbs"),
        node(u"misc", u"s1", u"misc", t::folder),
    };
    d.nodes[3].bytes = std::string(5000, 'a');
    d.nodes[3].created = "20150601T120000";
    d.nodes[3].modified = "20150602T080000.5";
    d.nodes[4].bytes = "bb";
    d.nodes[4].original_name = u"img 2.jpg";
    d.nodes[5].hidden = true;
    return d;
}

}  // namespace zandor_test
