#pragma once

#include <string_view>

namespace tarvelin::library {

// The order of a media listing: shorter names first, counted in Unicode code points, and names
// of equal length by their code points ("ep2.mp4" before "ep10.mp4", "b.mp4" before "aa.mp4").
bool media_name_less(std::string_view a, std::string_view b);

}  // namespace tarvelin::library
