#pragma once

// PDF documents written by hand, for the tests and the benchmarks: pages of
// drawing operators, extra objects (images, an encryption dictionary) and a
// correct cross-reference table.

#include <cstddef>
#include <cstdio>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace pdf_test {

struct pdf_page {
    double width = 595;
    double height = 842;
    std::string content;    // the page's drawing operators
    std::string resources;  // the page's resource dictionary, when it has one
};

// Objects are numbered: 1 catalog, 2 page tree, then page and content in
// turn; the extra objects come last. `trailer_extra` goes into the trailer
// (an /Encrypt reference, an /ID), `catalog_extra` into the catalog (/Names).
inline std::string pdf_text(const std::vector<pdf_page>& pages, const std::vector<std::string>& extra_objects,
                            const std::string& trailer_extra = {}, const std::string& catalog_extra = {})
{
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R " + catalog_extra + (catalog_extra.empty() ? "" : " ") + ">>");
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::ostringstream box;
        box.imbue(std::locale::classic());
        box << "[0 0 " << pages[i].width << ' ' << pages[i].height << ']';
        const std::string resources = pages[i].resources.empty() ? "" : " /Resources " + pages[i].resources;
        object("<< /Type /Page /Parent 2 0 R /MediaBox " + box.str() + resources + " /Contents " +
               std::to_string(4 + 2 * i) + " 0 R >>");
        object("<< /Length " + std::to_string(pages[i].content.size()) + " >>\nstream\n" + pages[i].content +
               "\nendstream");
    }
    for (const std::string& extra : extra_objects) object(extra);
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R " + trailer_extra +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

inline std::string pdf_text(const std::vector<pdf_page>& pages, const std::string& extra_object = {},
                            const std::string& trailer_extra = {})
{
    return pdf_text(pages, extra_object.empty() ? std::vector<std::string>{} : std::vector<std::string>{extra_object},
                    trailer_extra);
}

// Operators that fill a rectangle (in points from the bottom left) with an RGB colour.
inline std::string pdf_fill(double r, double g, double b, double x, double y, double w, double h)
{
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << r << ' ' << g << ' ' << b << " rg " << x << ' ' << y << ' ' << w << ' ' << h << " re f";
    return s.str();
}

// An image XObject of JPEG data (DCTDecode), RGB.
inline std::string pdf_jpeg_image(const std::string& jpeg, unsigned width, unsigned height)
{
    return "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
           " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(jpeg.size()) +
           " >>\nstream\n" + jpeg + "\nendstream";
}

}  // namespace pdf_test
