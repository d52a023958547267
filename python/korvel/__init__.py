"""korvel: an asynchronous HTTP client and server package."""
