#pragma once

class ApiClient;

// The shared services handed to every screen by pointer; nothing reaches a
// global for these.
struct AppContext {
    ApiClient *api = nullptr;
};
