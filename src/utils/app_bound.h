#pragma once

// The object of type T that the running app bound, for code that cannot
// reach the app's context yet; without one, a default the process keeps for
// itself (tests that build no app). The app binds what it owns for the
// object's lifetime and unbinds it before the object goes.
template <typename T>
class AppBound {
public:
    static T &current()
    {
        if (s_bound)
            return *s_bound;
        // Never destroyed, as the process-wide objects it stands in for:
        // players and network managers must not go after the application.
        static T *fallback = new T();
        return *fallback;
    }
    static void bind(T *object) { s_bound = object; }
    // Only when it is still the bound one: a later app may have bound its own.
    static void unbind(const T *object)
    {
        if (s_bound == object)
            s_bound = nullptr;
    }

private:
    static inline T *s_bound = nullptr;
};
