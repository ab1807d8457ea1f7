#pragma once
// Exceptions that know where they were thrown. C++ exceptions carry no trace, so
// error reports that name the place of a failure rely on the throw sites that
// use TRAINER_THROW to record their file, line and function.

#include <utility>

namespace trainer {

struct ThrowSite {
  const char* file = "";
  int line = 0;
  const char* function = "";

  ThrowSite() = default;
  ThrowSite(const char* file, int line, const char* function) : file(file), line(line), function(function) {}
  ThrowSite(const ThrowSite&) = default;
  ThrowSite& operator=(const ThrowSite&) = default;
  // Polymorphic, so that a caught std::exception can be asked for its site.
  virtual ~ThrowSite() = default;
};

// An exception of kind Error that also records where it was thrown; handlers of
// Error catch it as they would an Error.
template <class Error>
class Located : public Error, public ThrowSite {
public:
  template <class... Args>
  explicit Located(const ThrowSite& site, Args&&... args) : Error(std::forward<Args>(args)...), ThrowSite(site) {}
};

// The place recorded by TRAINER_THROW, or null for an exception thrown elsewhere.
template <class Exception>
const ThrowSite* throw_site_of(const Exception& error) {
  return dynamic_cast<const ThrowSite*>(&error);
}

}  // namespace trainer

// throw Error(arguments...), recording this place.
#define TRAINER_THROW(Error, ...) throw ::trainer::Located<Error>(::trainer::ThrowSite(__FILE__, __LINE__, __func__), __VA_ARGS__)
