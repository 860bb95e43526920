// The candidate store is built here.
