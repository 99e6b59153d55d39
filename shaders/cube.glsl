// The unit cube [−1, 1]³ as 36 vertices of twelve triangles, counter-clockwise seen from
// outside, faces in the order +z, −z, +x, −x, +y, −y (face = vertex index / 6). Spliced into
// the prop and viewmodel shaders by `#include "cube.glsl"`, which draw a box an instance.

// Each face: its outward normal and two edges along it whose cross product is the normal, so
// the quad's corners come out counter-clockwise from outside.
const vec3 CUBE_NORMAL[6] = vec3[6](vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, -1.0), vec3(1.0, 0.0, 0.0),
                                    vec3(-1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0), vec3(0.0, -1.0, 0.0));
const vec3 CUBE_ACROSS[6] = vec3[6](vec3(1.0, 0.0, 0.0), vec3(-1.0, 0.0, 0.0), vec3(0.0, 0.0, -1.0),
                                    vec3(0.0, 0.0, 1.0), vec3(1.0, 0.0, 0.0), vec3(1.0, 0.0, 0.0));
const vec3 CUBE_UP[6] = vec3[6](vec3(0.0, 1.0, 0.0), vec3(0.0, 1.0, 0.0), vec3(0.0, 1.0, 0.0),
                                vec3(0.0, 1.0, 0.0), vec3(0.0, 0.0, -1.0), vec3(0.0, 0.0, 1.0));
// The two triangles of a face in its (across, up) coordinates.
const vec2 CUBE_QUAD[6] = vec2[6](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(1.0, 1.0),
                                  vec2(-1.0, -1.0), vec2(1.0, 1.0), vec2(-1.0, 1.0));

int cube_face(int index) {
  return clamp(index / 6, 0, 5);
}

vec3 cube_corner(int index) {
  int face = cube_face(index);
  vec2 q = CUBE_QUAD[index - face * 6];
  return CUBE_NORMAL[face] + q.x * CUBE_ACROSS[face] + q.y * CUBE_UP[face];
}

// Where `corner` lies on its face, 0..1 each way: (x, down) on the ±z faces, (z, down) on ±x,
// (x, z) on ±y. A box's atlas rectangle is spread over each face by it, its first row (v min)
// at the top of every side face, as pictures are stored.
vec2 cube_face_place(vec3 corner, int face) {
  vec2 ab = face < 2 ? vec2(corner.x, -corner.y)
                     : (face < 4 ? vec2(corner.z, -corner.y) : corner.xz);
  return ab * 0.5 + 0.5;
}
