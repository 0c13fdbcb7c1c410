// The GTK window layer.
