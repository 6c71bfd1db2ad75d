#ifndef vexa_Heap_h
#define vexa_Heap_h

#include "common/DynArray.h"

namespace vexa
{

// Binary min-heap on T's operator<, stored in level order. Equal elements
// never pass each other, so the extraction order of ties is fixed by the
// insertion order and the sift rules alone.
template<typename T>
class Heap
{
public:
  // Returns the slot where the element came to rest.
  T &
  Insert(const T & x)
  {
    m_Array.Append(x);
    unsigned int p = m_Array.GetSize();
    while (p > 1)
    {
      const unsigned int q = p / 2;
      if (!(x < m_Array[q - 1]))
      {
        break;
      }
      m_Array[p - 1] = m_Array[q - 1];
      p = q;
    }
    m_Array[p - 1] = x;
    return m_Array[p - 1];
  }

  T
  ExtractMinimum()
  {
    if (this->IsEmpty())
    {
      vexaExceptionMacro("[Heap::ExtractMinimum] Heap is empty");
    }
    const unsigned int n = m_Array.GetSize();
    T                  result = m_Array[0];
    m_Array[0] = m_Array[n - 1];
    m_Array.Remove(n - 1);

    const unsigned int m = n - 1;
    unsigned int       p = 1;
    for (;;)
    {
      const unsigned int l = 2 * p;
      const unsigned int r = 2 * p + 1;
      unsigned int       b = p;
      if (l <= m && m_Array[l - 1] < m_Array[p - 1])
      {
        b = l;
      }
      if (r <= m && m_Array[r - 1] < m_Array[b - 1])
      {
        b = r;
      }
      if (b == p)
      {
        break;
      }
      const T swap = m_Array[p - 1];
      m_Array[p - 1] = m_Array[b - 1];
      m_Array[b - 1] = swap;
      p = b;
    }
    return result;
  }

  bool
  IsEmpty() const
  {
    return m_Array.GetSize() == 0;
  }

  unsigned int
  GetSize() const
  {
    return m_Array.GetSize();
  }

private:
  DynArray<T> m_Array;
};

} // namespace vexa

#endif
