// Writes the installation's covering of the sphere, data/data_ico.dat: the vertices of a
// geodesic icosahedron projected on the unit sphere, one header line, then one
// "azimuth elevation" pair in degrees per line.
//   make_covering [OUTPUT_FILE]     (standard output without a file name)
//
// The frequency: the averaging disc is 0.09 A^-1 wide at 1/3.4 A^-1 from the origin, an
// angular half-width of atan(0.09 / 0.294) = 17 degrees. Neighbouring directions must lie
// well inside that so that the strongest disc is found to a small part of its width,
// wherever it points. Frequency 16 gives 10 * 16^2 + 2 = 2562 directions, 3.3 to 4.7
// degrees apart, which keeps the largest miss near 2.4 degrees while the averaging, one
// disc per direction, stays a matter of seconds even for large cells.
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

constexpr int frequency = 16;
constexpr double pi = 3.14159265358979323846;

struct vec3 {
  double x, y, z;
};

vec3 from_spherical(double azimuth, double elevation) {
  return {std::cos(azimuth) * std::cos(elevation), std::sin(azimuth) * std::cos(elevation),
          std::sin(elevation)};
}

double distance(const vec3& a, const vec3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                   (a.z - b.z) * (a.z - b.z));
}

// A vertex on each pole and two rings of five at elevation +-atan(1/2), the lower ring
// turned by 36 degrees; so c* (the orthogonal z axis) is one of the directions.
std::vector<vec3> icosahedron_vertices() {
  const double ring_elevation = std::atan(0.5);
  std::vector<vec3> v{{0, 0, 1}};
  for (int i = 0; i < 5; ++i)
    v.push_back(from_spherical(i * 2 * pi / 5, ring_elevation));
  for (int i = 0; i < 5; ++i)
    v.push_back(from_spherical((i + 0.5) * 2 * pi / 5, -ring_elevation));
  v.push_back({0, 0, -1});
  return v;
}

// The 20 faces: the vertex triples that are mutual neighbours. Neighbours are 1.05 apart
// on the unit sphere, the next nearest vertices 1.70.
std::vector<std::vector<int>> icosahedron_faces(const std::vector<vec3>& v) {
  const double neighbour_limit = 1.2;
  const int n = static_cast<int>(v.size());
  std::vector<std::vector<int>> faces;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      for (int c = b + 1; c < n; ++c)
        if (distance(v[a], v[b]) < neighbour_limit && distance(v[b], v[c]) < neighbour_limit &&
            distance(v[a], v[c]) < neighbour_limit)
          faces.push_back({a, b, c});
  return faces;
}

// A point of a face's triangular grid, named by the vertices that it weighs in (ascending)
// and their integer weights, so that a point on a shared edge or corner has one name
// whichever face reaches it.
typedef std::vector<std::pair<int, int>> grid_point;

vec3 on_sphere(const grid_point& p, const std::vector<vec3>& v) {
  vec3 s{0, 0, 0};
  for (const auto& vw : p) {
    s.x += vw.second * v[vw.first].x;
    s.y += vw.second * v[vw.first].y;
    s.z += vw.second * v[vw.first].z;
  }
  const double r = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
  return {s.x / r, s.y / r, s.z / r};
}

std::vector<vec3> geodesic_directions() {
  const std::vector<vec3> v = icosahedron_vertices();
  std::map<grid_point, int> seen;
  std::vector<vec3> directions;
  for (const std::vector<int>& face : icosahedron_faces(v))
    for (int i = 0; i <= frequency; ++i)
      for (int j = 0; i + j <= frequency; ++j) {
        const int weights[3] = {i, j, frequency - i - j};
        grid_point p;
        for (int k = 0; k < 3; ++k)
          if (weights[k] > 0)
            p.emplace_back(face[k], weights[k]);
        if (seen.emplace(p, static_cast<int>(directions.size())).second)
          directions.push_back(on_sphere(p, v));
      }
  return directions;
}

// In degrees to the four decimals written, without a "-0.0000" for a value that is zero
// but for rounding.
double printable_degrees(double radians) {
  const double degrees = radians * 180.0 / pi;
  return std::fabs(degrees) < 0.5e-4 ? 0.0 : degrees;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "Usage: make_covering [OUTPUT_FILE]\n");
    return 2;
  }
  std::FILE* out = argc == 2 ? std::fopen(argv[1], "w") : stdout;
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const std::vector<vec3> directions = geodesic_directions();
  std::fprintf(out,
               "Geodesic icosahedron of frequency %d: %zu directions, azimuth and elevation in "
               "degrees\n",
               frequency, directions.size());
  for (const vec3& d : directions)
    std::fprintf(out, "%9.4f %9.4f\n", printable_degrees(std::atan2(d.y, d.x)),
                 printable_degrees(std::atan2(d.z, std::hypot(d.x, d.y))));
  if (out != stdout && std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
