#pragma once
// The Rack view's window: the serial source, Start, Stop and Auto, and a row with a progress
// bar for each unit (rack/RackView.h). Drawn every frame; it shows while RackView.Open.
void RackPane();
